/*
 * Writes a feature mask into field 0 byte by byte and reads it back, independent of the host's
 * byte order.
 */
#include "protocol/feature_mask.h"

#include <string>

#include "protocol/command_codes.h"

namespace {

Message Build(uint32_t command, uint32_t mask, int param) {
  Message message;
  message.SetCommand(command);
  message.SetParam(param);
  char bytes[FeatureMask::kBytes];
  // Mask 5 becomes the bytes 5, 0, 0, 0.
  for (int i = 0; i < FeatureMask::kBytes; ++i) bytes[i] = static_cast<char>(mask >> (8 * i));
  message.AppendBytes(bytes, FeatureMask::kBytes);
  return message;
}

}  // namespace

Message FeatureMask::BuildRequest(uint32_t mask, int param) {
  return Build(REQ_FEATURES, mask, param);
}

Message FeatureMask::BuildReply(uint32_t mask, int param) {
  return Build(RES_FEATURES, mask, param);
}

uint32_t FeatureMask::Read(const Message& message) {
  std::string field;
  if (message.GetFieldCount() < 1 || !message.ReadField(0, &field)) return 0;
  uint32_t mask = 0;
  for (size_t i = 0; i < field.size() && i < static_cast<size_t>(kBytes); ++i)
    mask |= static_cast<uint32_t>(static_cast<unsigned char>(field[i])) << (8 * i);
  return mask;
}
