// Message: the protocol's fixed 100-byte record, identical in memory and on
// the wire. A 32-byte header (signature, command, param, field count, 13
// signed field lengths, one reserved byte) and 68 bytes of fields stored back
// to back. Only the first GetWireLength() bytes are sent.
//
// A Message never holds more than it can: an append that would pass 13 fields
// or byte 99 is refused whole, so the count, the length slots and the wire
// length always agree. A plain value; one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Message {
 public:
  static constexpr int kRecordSize = 100;
  static constexpr int kHeaderSize = 32;
  static constexpr int kDataSize = kRecordSize - kHeaderSize;  // 68
  static constexpr int kMaxFields = 13;
  static constexpr int kSignatureSize = 12;

  static constexpr int kCommandOffset = 12;
  static constexpr int kParamOffset = 16;
  static constexpr int kFieldCountOffset = 17;
  static constexpr int kLengthsOffset = 18;
  static constexpr int kReservedOffset = 31;
  static constexpr int kDataOffset = 32;

  static const char kSignature[kSignatureSize + 1];  // "ZELQUAMORINE"

  // Zero-fills the record, then runs Init.
  Message();

  // Writes the signature, sets the field count and param to 0.
  void Init();
  bool IsValid() const;

  uint32_t GetCommand() const;
  void SetCommand(uint32_t code);
  int GetParam() const;
  void SetParam(int value);
  int GetFieldCount() const;
  // Slot i read signed; the caller keeps i within 0..12.
  int GetFieldLength(int i) const;

  // Copies field i and a NUL into destination (room for its length + 1) and
  // returns 1; returns 0 and writes nothing for an index outside the fields
  // present, a negative length, or bytes that would pass the record's end.
  int GetField(int i, char* destination) const;
  // Field i as bytes (NULs kept) into *field; false, and *field untouched,
  // where GetField refuses it.
  bool ReadField(int i, std::string* field) const;

  // Appends text up to its first NUL (without it) as the next field; returns
  // its length, or -1 when it does not fit (nothing changes then).
  int AppendField(const char* text);
  // The same for at most maxLength bytes of text: a text longer than that is
  // cut to its first maxLength bytes. Nothing past text[maxLength - 1] is read.
  int AppendField(const char* text, int maxLength);
  // Same for a field of length bytes that may hold NULs.
  int AppendBytes(const char* data, int length);
  // Appends a one-byte field with the low 8 bits of value; 1, or -1.
  int AppendByteField(int value);

  // The header's last byte. Requests leave it 0; a RES_FRIENDS or RES_ECHO
  // reply sets it to 1 when entries that belong in it did not fit.
  int GetReservedByte() const { return bytes_[kReservedOffset]; }
  void SetReservedByte(int value) { bytes_[kReservedOffset] = static_cast<unsigned char>(value); }

  // Data bytes an append may still use, and whether another field fits.
  int RemainingData() const;
  bool HasFieldSlot() const;

  // 32 plus the lengths of the fields present, never more than 100.
  int GetWireLength() const;
  // The length of the record a received header announces: 32 plus its field
  // lengths, or -1 for a field count outside 0..13, a negative length slot,
  // or fields that would pass byte 99. Reads the 32 header bytes only and
  // leaves the signature to the caller.
  static int AnnouncedLength(const unsigned char* header);
  const unsigned char* GetBytes() const { return bytes_; }
  unsigned char* MutableBytes() { return bytes_; }

  // Fills the record from a received block: zero-filled, then at most 100
  // bytes copied. Nothing past length is read.
  void Assign(const unsigned char* data, int length);

 private:
  // Offset of field i in the data area, or -1 when the slots before it are
  // negative or pass the data area.
  int FieldOffset(int i) const;

  unsigned char bytes_[kRecordSize];
};

static_assert(sizeof(Message) == Message::kRecordSize, "a Message is its 100 bytes");
static_assert(Message::kHeaderSize == 12 + 4 + 1 + 1 + 13 + 1, "header layout");
static_assert(Message::kLengthsOffset + Message::kMaxFields == Message::kReservedOffset,
              "13 length slots end at the reserved byte");
