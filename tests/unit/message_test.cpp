// The record's layout, codes and operations, limits included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/command_codes.h"
#include "protocol/message.h"

namespace {

// Checks the fixed binary record that Message wraps, by setting it through one route and looking
// at it through another. Values go in through the setters and append calls and are compared with
// the raw bytes of GetBytes, or raw header bytes are planted through MutableBytes and the readers
// must cope with them. The offsets used are the signature at 0, the command at 12, the param at
// 16, the field count at 17, the field lengths from 18 and the data from 32. Every test builds its
// own records, so the tests can run in any order.
struct CodeCase {
  const char* name;
  uint32_t code;
  unsigned char wire[4];
};

TEST(Message, EveryCommandCodeHasItsWireBytes) {
  const CodeCase cases[] = {
      {"REQ_AUTH", REQ_AUTH, {0xC0, 0xCE, 0xC1, 0xF5}},
      {"REQ_INFO", REQ_INFO, {0xC1, 0xA4, 0xBA, 0xB8}},
      {"REQ_ADD", REQ_ADD, {0xC3, 0xDF, 0xB0, 0xA1}},
      {"REQ_DELETE", REQ_DELETE, {0xBB, 0xE8, 0xC1, 0xA6}},
      {"REQ_CHAT", REQ_CHAT, {0xC3, 0xA4, 0xC6, 0xC3}},
      {"RES_AUTH_OK", RES_AUTH_OK, {0xBC, 0xBA, 0xB0, 0xF8}},
      {"RES_AUTH_FAIL", RES_AUTH_FAIL, {0xC6, 0xB2, 0xB8, 0xB2}},
      {"RES_ERROR", RES_ERROR, {0xBF, 0xA1, 0xB7, 0xAF}},
      {"RES_FRIENDS", RES_FRIENDS, {0xC4, 0xA3, 0xB1, 0xB8}},
      {"RES_ADD_OK", RES_ADD_OK, {0xBD, 0xE8, 0xB4, 0xD9}},
      {"RES_ADD_FAIL", RES_ADD_FAIL, {0xB8, 0xF8, 0xBE, 0xB8}},
      {"RES_DELETE_OK", RES_DELETE_OK, {0xCB, 0xF6, 0xBF, 0xF2}},
      {"RES_DELETE_FAIL", RES_DELETE_FAIL, {0xBE, 0xC6, 0xC1, 0xF7}},
      {"RES_ECHO", RES_ECHO, {0xBF, 0xA1, 0xC4, 0xDA}},
      {"MSG_TALK", MSG_TALK, {0xB4, 0xEB, 0xC8, 0xAD}},
  };
  for (const CodeCase& c : cases) {
    Message m;
    m.SetCommand(c.code);
    // The bytes are compared as well as the value, because a changed byte order could still
    // survive the set and get round trip below while breaking the wire format.
    EXPECT_EQ(std::memcmp(m.GetBytes() + 12, c.wire, 4), 0) << c.name;
    EXPECT_EQ(m.GetCommand(), c.code) << c.name;
  }
}

TEST(Message, FreshRecord) {
  Message m;
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ(std::memcmp(m.GetBytes(), "ZELQUAMORINE", 12), 0);
  EXPECT_EQ(m.GetFieldCount(), 0);
  EXPECT_EQ(m.GetParam(), 0);
  EXPECT_EQ(m.GetWireLength(), 32);
}

TEST(Message, SignatureCheckSeesEveryByte) {
  for (int i = 0; i < 12; ++i) {
    Message m;
    // Flips a single bit in a record that is new on each pass, so exactly one signature byte is
    // wrong and a comparison that skipped it would show.
    m.MutableBytes()[i] ^= 0x01;
    EXPECT_FALSE(m.IsValid()) << "byte " << i;
  }
}

TEST(Message, ParamIsSignedByte) {
  const struct {
    int set;
    int get;
    unsigned char stored;
  } cases[] = {{-1, -1, 0xFF}, {5, 5, 0x05}, {127, 127, 0x7F}, {128, -128, 0x80}, {262, 6, 0x06}};
  for (const auto& c : cases) {
    Message m;
    m.SetParam(c.set);
    EXPECT_EQ(m.GetParam(), c.get) << c.set;
    EXPECT_EQ(m.GetBytes()[16], c.stored) << c.set;
  }
}

TEST(Message, AppendsAndReads) {
  Message m;
  EXPECT_EQ(m.AppendField("abc"), 3);
  EXPECT_EQ(m.GetFieldCount(), 1);
  EXPECT_EQ(m.GetFieldLength(0), 3);
  EXPECT_EQ(std::memcmp(m.GetBytes() + 32, "abc", 3), 0);
  EXPECT_EQ(m.GetWireLength(), 35);

  EXPECT_EQ(m.AppendField(""), 0);  // an empty field
  EXPECT_EQ(m.GetFieldCount(), 2);
  EXPECT_EQ(m.GetWireLength(), 35);
  // Filled with x so that the empty string found afterwards can only come from a terminator that
  // GetField wrote.
  char out[8] = "xxxxxxx";
  EXPECT_EQ(m.GetField(1, out), 1);
  EXPECT_STREQ(out, "");

  EXPECT_EQ(m.AppendByteField(6), 1);
  EXPECT_EQ(m.AppendByteField(262), 1);
  // The data follows on without gaps: "abc" takes bytes 32 to 34 and the empty field takes none,
  // so the two byte fields land at 35 and 36. 262 is cut to its low byte, 6.
  EXPECT_EQ(m.GetBytes()[35], 6);
  EXPECT_EQ(m.GetBytes()[36], 6);
  EXPECT_EQ(m.GetField(0, out), 1);
  EXPECT_STREQ(out, "abc");
}

// A text field holds the bytes up to the first NUL, at most the given
// number; bytes past that number are never read.
TEST(Message, AppendFieldTakesTextUpToItsFirstNul) {
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  const struct {
    const char* what;
    const char* text;
    int maxLength;
    std::string stored;
  } cases[] = {
      {"whole text", "abc", 10, "abc"},
      {"cut to its room", "abcdef", 4, "abcd"},
      {"inner NUL ends it", "ab\0cd", 5, "ab"},
      {"no room", "abc", 0, ""},
      {"unterminated, within its bound", unterminated, 4, "wxyz"},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_EQ(m.AppendField(c.text, c.maxLength), static_cast<int>(c.stored.size())) << c.what;
    // One byte more than the whole data area, so the longest possible field still has room for its
    // NUL.
    char out[Message::kDataSize + 1];
    ASSERT_EQ(m.GetField(0, out), 1) << c.what;
    // Built from the recorded length and not up to a NUL, so a length that counted bytes after the
    // text would fail here.
    EXPECT_EQ(std::string(out, m.GetFieldLength(0)), c.stored) << c.what;
  }
  Message m;
  EXPECT_EQ(m.AppendField("ab\0cd"), 2);
  EXPECT_EQ(m.GetReservedByte(), 0);
  m.SetReservedByte(1);
  EXPECT_EQ(m.GetBytes()[Message::kReservedOffset], 1);
  // 32 header bytes plus the 2 of "ab"; setting the reserved byte adds nothing to the length.
  EXPECT_EQ(m.GetWireLength(), 34);
}

TEST(Message, GetFieldRefusesWhatItCannotRead) {
  Message m;
  m.AppendField("ab");
  m.AppendField("cd");
  char out[4] = "zz";
  const struct {
    const char* what;
    int index;
  } outside[] = {{"index past the count", 2}, {"negative index", -1}, {"index past 13", 13}};
  for (const auto& c : outside) {
    EXPECT_EQ(m.GetField(c.index, out), 0) << c.what;
    EXPECT_STREQ(out, "zz") << c.what;
  }

  Message negative;
  // The header is written directly to get a length no append here produces. The count of 1 puts
  // index 0 in range, so the refusal comes from the length, where 0x80 is -128 as a signed byte.
  negative.MutableBytes()[17] = 1;
  negative.MutableBytes()[18] = 0x80;
  EXPECT_EQ(negative.GetField(0, out), 0);

  // Slots that add up to more than the 68 data bytes.
  Message past;
  unsigned char* b = past.MutableBytes();
  b[17] = 2;
  b[18] = 60;
  b[19] = 20;
  char big[128];
  // Field 0 covers data bytes 0 to 59 and is readable. Field 1 would run from 60 to 80, past the
  // 68 available, so it alone is refused, and the wire length stops at 100 instead of 32 + 80 =
  // 112.
  EXPECT_EQ(past.GetField(0, big), 1);
  EXPECT_EQ(past.GetField(1, big), 0);
  EXPECT_EQ(past.GetWireLength(), 100);
}

// ReadField gives what GetField gives, NULs kept, and leaves the string as
// it was for a field GetField refuses.
TEST(Message, ReadFieldCopiesTheBytesOrNothing) {
  Message m;
  // AppendBytes takes an explicit length and keeps the inner NUL, where AppendField would stop
  // after "a".
  m.AppendBytes("a\0b", 3);
  m.AppendField("");
  std::string field = "kept";
  ASSERT_TRUE(m.ReadField(0, &field));
  EXPECT_EQ(field, std::string("a\0b", 3));
  ASSERT_TRUE(m.ReadField(1, &field));
  EXPECT_EQ(field, "");
  field = "kept";
  EXPECT_FALSE(m.ReadField(2, &field));
  EXPECT_FALSE(m.ReadField(-1, &field));
  // Makes the length of field 1 negative while its index stays within the count, so ReadField must
  // refuse it for the length alone.
  m.MutableBytes()[Message::kLengthsOffset + 1] = 0x80;
  EXPECT_FALSE(m.ReadField(1, &field));
  EXPECT_EQ(field, "kept");
}

// The length a header announces, or -1 where it cannot start a record; the
// signature is the caller's to check.
TEST(Message, AnnouncedLengthAddsTheSlotsOfAReceivedHeader) {
  const struct {
    const char* what;
    int count;
    std::vector<int> lengths;
    int announced;
  } cases[] = {
      {"no fields", 0, {}, 32},
      {"two fields", 2, {3, 5}, 40},
      {"slots past the count are not read", 1, {4, 90}, 36},
      {"a full record", 2, {60, 8}, 100},
      {"69 data bytes", 2, {60, 9}, -1},
      {"13 fields", 13, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 45},
      {"14 fields", 14, {}, -1},
      {"negative count", -1, {}, -1},
      {"negative length", 2, {1, -1}, -1},
  };
  for (const auto& c : cases) {
    Message m;
    unsigned char* bytes = m.MutableBytes();
    bytes[0] ^= 0x20;  // a spoiled signature changes nothing here
    // The casts turn -1 into 0xFF, the byte a peer would send, which AnnouncedLength has to read
    // as signed in order to reject it.
    bytes[Message::kFieldCountOffset] = static_cast<unsigned char>(c.count);
    for (size_t i = 0; i < c.lengths.size(); ++i)
      bytes[Message::kLengthsOffset + i] = static_cast<unsigned char>(c.lengths[i]);
    EXPECT_EQ(Message::AnnouncedLength(bytes), c.announced) << c.what;
  }
  const Message sent = [] {
    Message m;
    m.AppendField("hello");
    m.AppendByteField(7);
    return m;
  }();
  // Ties the receiving side to the sending side: both must arrive at 32 + 5 + 1 = 38, or a reader
  // would split the stream at the wrong place.
  EXPECT_EQ(Message::AnnouncedLength(sent.GetBytes()), sent.GetWireLength());
}

TEST(Message, AppendsNeverPassTheRecord) {
  // 13 fields at most.
  Message many;
  for (int i = 0; i < 13; ++i) ASSERT_EQ(many.AppendField("a"), 1);
  // Refused for the count alone, as 13 one-byte fields leave 55 data bytes free. The count and
  // length checked below must not move on a refusal.
  EXPECT_EQ(many.AppendField("b"), -1);
  EXPECT_EQ(many.AppendByteField(1), -1);
  EXPECT_EQ(many.GetFieldCount(), 13);
  EXPECT_EQ(many.GetWireLength(), 45);

  // 68 data bytes at most; a field that does not fit is refused whole.
  Message full;
  const std::string sixty(60, 'x');
  ASSERT_EQ(full.AppendField(sixty.c_str()), 60);
  // 60 + 9 is 69, one byte too many, and nothing is trimmed to fit. The 8 bytes appended next fill
  // the data area exactly.
  EXPECT_EQ(full.AppendField("123456789"), -1);
  EXPECT_EQ(full.GetFieldCount(), 1);
  EXPECT_EQ(full.AppendField("12345678"), 8);
  EXPECT_EQ(full.GetWireLength(), 100);
  EXPECT_EQ(full.RemainingData(), 0);
  EXPECT_EQ(full.AppendByteField(1), -1);
  EXPECT_EQ(full.AppendField(""), 0);  // an empty field still fits
  const std::string tooLong(200, 'y');
  Message fresh;
  EXPECT_EQ(fresh.AppendField(tooLong.c_str()), -1);
  EXPECT_EQ(fresh.GetWireLength(), 32);
}

TEST(Message, AssignNeverReadsPastTheBlock) {
  std::vector<unsigned char> block(20);
  std::memcpy(block.data(), "ZELQUAMORINE", 12);
  // A byte just after the signature, to show that Assign copies the rest of the block too.
  block[12] = 0xC0;
  Message m;
  m.MutableBytes()[17] = 5;  // stale bytes are cleared
  m.Assign(block.data(), static_cast<int>(block.size()));
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ(m.GetFieldCount(), 0);
  EXPECT_EQ(m.GetBytes()[12], 0xC0);
  // Five bytes hold only the start of the signature. The record was valid a moment ago, so it
  // turns invalid only if Assign drops the old bytes beyond the block.
  m.Assign(block.data(), 5);
  EXPECT_FALSE(m.IsValid());
}

}  // namespace
