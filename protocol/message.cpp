/*
 * Stores fields back to back in a fixed record and finds them again from their lengths. No offsets
 * are kept: FieldOffset sums the length slots before a field, and reading, appending and measuring
 * room all build on that sum. The text and byte appends end in AppendBytes, which makes the checks
 * and updates slot, data and count together. Assign and MutableBytes can put arbitrary bytes in
 * the header, so readers check counts and lengths before using them.
 */
#include "protocol/message.h"

#include <cstring>

const char Message::kSignature[kSignatureSize + 1] = "ZELQUAMORINE";

Message::Message() {
  // Init leaves the command, length slots, reserved byte and data alone, so they are zeroed here
  // first.
  std::memset(bytes_, 0, sizeof bytes_);
  Init();
}

void Message::Init() {
  std::memcpy(bytes_, kSignature, kSignatureSize);
  bytes_[kFieldCountOffset] = 0;
  bytes_[kParamOffset] = 0;
}

bool Message::IsValid() const { return std::memcmp(bytes_, kSignature, kSignatureSize) == 0; }

uint32_t Message::GetCommand() const {
  const unsigned char* p = bytes_ + kCommandOffset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Message::SetCommand(uint32_t code) {
  unsigned char* p = bytes_ + kCommandOffset;
  p[0] = static_cast<unsigned char>(code);
  p[1] = static_cast<unsigned char>(code >> 8);
  p[2] = static_cast<unsigned char>(code >> 16);
  p[3] = static_cast<unsigned char>(code >> 24);
}

// The byte is read signed: SetParam(255) comes back as -1.
int Message::GetParam() const { return static_cast<signed char>(bytes_[kParamOffset]); }

void Message::SetParam(int value) {
  bytes_[kParamOffset] = static_cast<unsigned char>(value & 0xFF);
}

int Message::GetFieldCount() const { return static_cast<signed char>(bytes_[kFieldCountOffset]); }

int Message::GetFieldLength(int i) const {
  return static_cast<signed char>(bytes_[kLengthsOffset + i]);
}

// Passing the field count as i gives the end of the used data, which is where the next field
// starts.
int Message::FieldOffset(int i) const {
  int offset = 0;
  for (int k = 0; k < i; ++k) offset += GetFieldLength(k);
  if (offset < 0 || offset > kDataSize) return -1;
  return offset;
}

int Message::GetField(int i, char* destination) const {
  // The count byte can read as high as 127, so the bound of 13 slots is checked separately.
  if (i < 0 || i >= GetFieldCount() || i >= kMaxFields) return 0;
  const int length = GetFieldLength(i);
  if (length < 0) return 0;
  const int offset = FieldOffset(i);
  // An offset of 60 with a length of 10 would end at 70, past the 68 data bytes.
  if (offset < 0 || offset + length > kDataSize) return 0;
  std::memcpy(destination, bytes_ + kDataOffset + offset, length);
  destination[length] = '\0';
  return 1;
}

bool Message::ReadField(int i, std::string* field) const {
  char buffer[kRecordSize + 1];
  if (GetField(i, buffer) != 1) return false;
  field->assign(buffer, static_cast<size_t>(GetFieldLength(i)));
  return true;
}

int Message::RemainingData() const {
  const int count = GetFieldCount();
  // Checked before FieldOffset, which would otherwise read beyond the 13 length slots.
  if (count < 0 || count > kMaxFields) return 0;
  const int used = FieldOffset(count);
  return used < 0 ? 0 : kDataSize - used;
}

bool Message::HasFieldSlot() const {
  const int count = GetFieldCount();
  return count >= 0 && count < kMaxFields;
}

int Message::AppendBytes(const char* data, int length) {
  // All refusals come before the first write, so a failed append changes nothing. Lengths above
  // 127 would read back negative from a signed slot.
  if (length < 0 || length > 127 || !HasFieldSlot() || length > RemainingData()) return -1;
  const int count = GetFieldCount();
  // After fields of 5 and 3 bytes the next starts at data offset 8, byte 40 of the record.
  const int offset = FieldOffset(count);
  bytes_[kLengthsOffset + count] = static_cast<unsigned char>(length);
  if (length > 0) std::memcpy(bytes_ + kDataOffset + offset, data, length);
  bytes_[kFieldCountOffset] = static_cast<unsigned char>(count + 1);
  return length;
}

int Message::AppendField(const char* text) {
  const size_t length = std::strlen(text);
  // Compared as size_t, before the cast to int could change a huge length.
  if (length > static_cast<size_t>(kDataSize)) return -1;
  return AppendBytes(text, static_cast<int>(length));
}

int Message::AppendField(const char* text, int maxLength) {
  if (maxLength < 0) return -1;
  const void* end = std::memchr(text, '\0', static_cast<size_t>(maxLength));
  const int length =
      end == nullptr ? maxLength : static_cast<int>(static_cast<const char*>(end) - text);
  return AppendBytes(text, length);
}

int Message::AppendByteField(int value) {
  const char byte = static_cast<char>(value & 0xFF);
  return AppendBytes(&byte, 1);
}

int Message::GetWireLength() const {
  // Out-of-range counts are clamped, since this returns a usable length even for a malformed
  // header.
  int count = GetFieldCount();
  if (count < 0) count = 0;
  if (count > kMaxFields) count = kMaxFields;
  int length = kHeaderSize;
  for (int k = 0; k < count; ++k) length += GetFieldLength(k);
  if (length < kHeaderSize) return kHeaderSize;
  if (length > kRecordSize) return kRecordSize;
  return length;
}

// Works on raw header bytes, before a Message exists. Unlike GetWireLength it refuses bad values
// instead of clamping them; two fields of 5 and 3 bytes give 40.
int Message::AnnouncedLength(const unsigned char* header) {
  const int count = static_cast<signed char>(header[kFieldCountOffset]);
  if (count < 0 || count > kMaxFields) return -1;
  int data = 0;
  for (int i = 0; i < count; ++i) {
    const int length = static_cast<signed char>(header[kLengthsOffset + i]);
    if (length < 0) return -1;
    data += length;
  }
  if (data > kDataSize) return -1;
  return kHeaderSize + data;
}

void Message::Assign(const unsigned char* data, int length) {
  // Clears what an earlier, longer record left beyond the new length. The signature is replaced as
  // well, so IsValid then judges the received bytes.
  std::memset(bytes_, 0, sizeof bytes_);
  if (length > kRecordSize) length = kRecordSize;
  if (length > 0) std::memcpy(bytes_, data, length);
}
