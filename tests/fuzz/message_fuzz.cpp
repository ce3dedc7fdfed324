// message_fuzz: Message reads and appends on arbitrary records. The first
// 100 input bytes are the record (zero-filled when shorter); the rest is a
// list of operations. The record lives in an exact-size heap block, so any
// read or write past byte 99 is caught, and every field is copied into a
// destination of exactly its length plus one.
//
// A consistent record (0..13 fields, no negative slot, at most 68 data
// bytes) must stay consistent through every append; no record, however
// broken, may see bytes outside the append's own slot, count and data change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/message.h"

namespace {

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "message_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(condition) ((condition) ? (void)0 : Fail(#condition, __LINE__))

constexpr int kMaxOperations = 200;
constexpr unsigned char kCanary = 0xA5;

// Reads the operation bytes; past the end it yields zeros.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }
};

int SignedAt(const unsigned char* bytes, int offset) {
  return static_cast<signed char>(bytes[offset]);
}
int Slot(const unsigned char* bytes, int i) { return SignedAt(bytes, Message::kLengthsOffset + i); }
int Count(const unsigned char* bytes) { return SignedAt(bytes, Message::kFieldCountOffset); }

// The data bytes used by a consistent record, or -1 when it is not one.
int UsedData(const unsigned char* bytes) {
  const int count = Count(bytes);
  if (count < 0 || count > Message::kMaxFields) return -1;
  int used = 0;
  for (int i = 0; i < count; ++i) {
    if (Slot(bytes, i) < 0) return -1;
    used += Slot(bytes, i);
  }
  return used <= Message::kDataSize ? used : -1;
}

void RequireQueries(const Message& message) {
  const unsigned char* bytes = message.GetBytes();
  const int wire = message.GetWireLength();
  REQUIRE(wire >= Message::kHeaderSize && wire <= Message::kRecordSize);
  REQUIRE(message.IsValid() ==
          (std::memcmp(bytes, Message::kSignature, Message::kSignatureSize) == 0));
  REQUIRE(message.GetFieldCount() == Count(bytes));
  const int count = Count(bytes);
  REQUIRE(message.HasFieldSlot() == (count >= 0 && count < Message::kMaxFields));
  const int remaining = message.RemainingData();
  REQUIRE(remaining >= 0 && remaining <= Message::kDataSize);
  const int used = UsedData(bytes);
  if (used >= 0) {
    REQUIRE(wire == Message::kHeaderSize + used);
    REQUIRE(remaining == Message::kDataSize - used);
  }
}

void GetFieldCase(const Message& message, int i) {
  const unsigned char* bytes = message.GetBytes();
  const bool slotExists = i >= 0 && i < Message::kMaxFields;
  const int length = slotExists ? message.GetFieldLength(i) : -1;
  if (slotExists) REQUIRE(length == Slot(bytes, i));
  const int capacity = length >= 0 ? length + 1 : 1;
  std::unique_ptr<char[]> destination(new char[capacity]);
  std::memset(destination.get(), kCanary, static_cast<size_t>(capacity));

  const int result = message.GetField(i, destination.get());
  REQUIRE(result == 0 || result == 1);

  // Where the layout puts the field: behind the signed sum of the slots.
  int offset = 0;
  bool plain = slotExists && i < Count(bytes) && length >= 0;
  for (int k = 0; slotExists && k < i; ++k) {
    offset += Slot(bytes, k);
    if (Slot(bytes, k) < 0) plain = false;
  }
  if (plain && offset + length > Message::kDataSize) plain = false;

  if (result == 0) {
    for (int k = 0; k < capacity; ++k)
      REQUIRE(static_cast<unsigned char>(destination[k]) == kCanary);
    REQUIRE(!plain);  // a field laid out inside the record is always readable
    return;
  }
  REQUIRE(slotExists && i < Count(bytes) && length >= 0);
  REQUIRE(offset >= 0 && offset + length <= Message::kDataSize);
  REQUIRE(std::memcmp(destination.get(), bytes + Message::kDataOffset + offset,
                      static_cast<size_t>(length)) == 0);
  REQUIRE(destination[length] == '\0');
}

// An append may change the count, its own slot and its own data bytes; on a
// consistent record it is accepted exactly when the field fits.
void RequireAppend(const unsigned char* before, const Message& message, const char* data,
                   int length, int result) {
  const unsigned char* after = message.GetBytes();
  const int count = Count(before);
  const int used = UsedData(before);
  if (result < 0) {
    REQUIRE(result == -1);
    REQUIRE(std::memcmp(before, after, Message::kRecordSize) == 0);
    if (used >= 0)
      REQUIRE(length < 0 || length > 127 || count >= Message::kMaxFields ||
              used + length > Message::kDataSize);
    return;
  }
  REQUIRE(result == length);
  REQUIRE(count >= 0 && count < Message::kMaxFields);
  REQUIRE(Count(after) == count + 1);
  REQUIRE(Slot(after, count) == length);
  int offset = 0;
  for (int k = 0; k < count; ++k) offset += Slot(before, k);
  // An empty field has no bytes to place; one on a broken record may land
  // anywhere, since it writes nothing.
  if (length > 0) REQUIRE(offset >= 0 && offset + length <= Message::kDataSize);
  for (int b = 0; b < Message::kRecordSize; ++b) {
    const bool own =
        b == Message::kFieldCountOffset || b == Message::kLengthsOffset + count ||
        (b >= Message::kDataOffset + offset && b < Message::kDataOffset + offset + length);
    if (!own) REQUIRE(after[b] == before[b]);
  }
  if (length > 0)
    REQUIRE(std::memcmp(after + Message::kDataOffset + offset, data, static_cast<size_t>(length)) ==
            0);
  if (used >= 0) REQUIRE(UsedData(after) == used + length);
}

void RequireOnlyChanged(const unsigned char* before, const unsigned char* after, int first,
                        int end) {
  for (int b = 0; b < Message::kRecordSize; ++b)
    if (b < first || b >= end) REQUIRE(after[b] == before[b]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Message> message(new Message);
  const int recordLength =
      size < Message::kRecordSize ? static_cast<int>(size) : Message::kRecordSize;
  message->Assign(data, recordLength);
  for (int b = 0; b < Message::kRecordSize; ++b)
    REQUIRE(message->GetBytes()[b] == (b < recordLength ? data[b] : 0));
  RequireQueries(*message);

  Reader ops{data + recordLength, size - static_cast<size_t>(recordLength)};
  for (int n = 0; n < kMaxOperations && !ops.done(); ++n) {
    unsigned char before[Message::kRecordSize];
    std::memcpy(before, message->GetBytes(), sizeof before);
    switch (ops.Byte() % 8) {
      case 0:
        GetFieldCase(*message, ops.Byte() % 20 - 3);
        break;
      case 1: {  // text up to its NUL, from the input
        const int wanted = ops.Byte() % 100;
        std::string text;
        for (int k = 0; k < wanted && !ops.done(); ++k)
          text.push_back(static_cast<char>(ops.Byte()));
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        std::memcpy(copy.get(), text.data(), text.size());
        copy[text.size()] = '\0';
        const int length = static_cast<int>(std::strlen(copy.get()));
        const int result = message->AppendField(copy.get());
        RequireAppend(before, *message, copy.get(), length, result);
        break;
      }
      case 2: {  // raw bytes of any stated length, negative ones included
        const int length = ops.Byte() % 140 - 4;
        std::unique_ptr<char[]> bytes(new char[length > 0 ? length : 1]);
        for (int k = 0; k < length; ++k) bytes[k] = static_cast<char>(ops.Byte());
        const int result = message->AppendBytes(bytes.get(), length);
        RequireAppend(before, *message, bytes.get(), length, result);
        break;
      }
      case 3: {
        const int value = static_cast<int>(ops.Word());
        const char byte = static_cast<char>(value & 0xFF);
        const int result = message->AppendByteField(value);
        REQUIRE(result == 1 || result == -1);
        RequireAppend(before, *message, &byte, 1, result);
        break;
      }
      case 4: {
        const uint32_t code = ops.Word();
        message->SetCommand(code);
        REQUIRE(message->GetCommand() == code);
        const unsigned char* after = message->GetBytes();
        for (int k = 0; k < 4; ++k)
          REQUIRE(after[Message::kCommandOffset + k] == ((code >> (8 * k)) & 0xFF));
        RequireOnlyChanged(before, after, Message::kCommandOffset, Message::kCommandOffset + 4);
        break;
      }
      case 5: {
        const int value = static_cast<int>(ops.Word());
        message->SetParam(value);
        REQUIRE(message->GetParam() == static_cast<signed char>(value & 0xFF));
        RequireOnlyChanged(before, message->GetBytes(), Message::kParamOffset,
                           Message::kParamOffset + 1);
        break;
      }
      case 6: {
        message->Init();
        const unsigned char* after = message->GetBytes();
        REQUIRE(message->IsValid());
        REQUIRE(message->GetFieldCount() == 0 && message->GetParam() == 0);
        REQUIRE(message->GetWireLength() == Message::kHeaderSize);
        for (int b = Message::kSignatureSize; b < Message::kRecordSize; ++b)
          if (b != Message::kParamOffset && b != Message::kFieldCountOffset)
            REQUIRE(after[b] == before[b]);
        break;
      }
      case 7: {  // a hostile byte anywhere, as a peer could send it
        const int at = ops.Byte() % Message::kRecordSize;
        message->MutableBytes()[at] = ops.Byte();
        RequireOnlyChanged(before, message->GetBytes(), at, at + 1);
        break;
      }
    }
    RequireQueries(*message);
  }
  return 0;
}
