/*
 * Builds and reads a kept chat line, giving way in the text when the record runs short.
 */
#include "protocol/kept_message.h"

#include "protocol/command_codes.h"

Message KeptMessage::Build(const std::string& sender, int senderByte, int recipientByte,
                           const std::string& text, int64_t sentAt) {
  Message kept;
  kept.SetCommand(MSG_KEPT);
  kept.SetParam(recipientByte);
  kept.AppendField(sender.c_str());
  kept.AppendByteField(senderByte);
  // The time's bytes are set aside before the text goes in: a 10-byte sender leaves 68 - 10 - 1 =
  // 57, so 49 for text.
  const int roomForText = kept.RemainingData() - kTimeBytes;
  // A negative limit would be refused and leave no text field at all.
  kept.AppendField(text.c_str(), roomForText < 0 ? 0 : roomForText);
  char time[kTimeBytes];
  const auto seconds = static_cast<uint64_t>(sentAt);
  for (int i = 0; i < kTimeBytes; ++i) time[i] = static_cast<char>(seconds >> (8 * i));
  kept.AppendBytes(time, kTimeBytes);
  return kept;
}

bool KeptMessage::Parse(const Message& message, KeptMessage* kept) {
  if (message.GetCommand() != MSG_KEPT || message.GetFieldCount() != 4) return false;
  std::string senderByte;
  std::string time;
  // On failure sender_ and text_ may already be overwritten, while sentAt_ still holds its old
  // value.
  if (!message.ReadField(0, &kept->sender_) || !message.ReadField(1, &senderByte) ||
      !message.ReadField(2, &kept->text_) || !message.ReadField(3, &time) ||
      time.size() != static_cast<size_t>(kTimeBytes))
    return false;
  uint64_t seconds = 0;
  for (int i = 0; i < kTimeBytes; ++i)
    seconds |= static_cast<uint64_t>(static_cast<unsigned char>(time[i])) << (8 * i);
  kept->sentAt_ = static_cast<int64_t>(seconds);
  return true;
}
