// Converting between the terminal's UTF-8 and the wire's CP949 or UTF-8.
#include "client/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/request_builder.h"
#include "tests/harness/message_builders.h"

namespace {

// Makes a codec for a UTF-8 terminal and the given wire encoding. A failure is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value. The result may
// therefore be null, and callers assert on it before use.
std::unique_ptr<TextCodec> Codec(const std::string& wire) {
  std::string error;
  std::unique_ptr<TextCodec> codec = TextCodec::Create("UTF-8", wire, &error);
  EXPECT_TRUE(codec) << error;
  return codec;
}

TEST(TextCodecTest, TextsRoundTripThroughTheWire) {
  struct Case {
    const char* name;
    const char* wireEncoding;
    std::string local;
    // The expected bytes are written out, since a round trip alone would also pass if both
    // directions were wrong in the same way. "안녕", for instance, must be BE C8 B3 E7 in CP949.
    std::string wireHex;
  } cases[] = {
      {"ascii", "CP949", "ann", "61 6E 6E"},
      {"hangul greeting", "CP949", "안녕", "BE C8 B3 E7"},
      {"command code syllables", "CP949", "인증", "C0 CE C1 F5"},
      {"syllable outside EUC-KR", "CP949", "똠", "8C 63"},
      {"mixed", "CP949", "a가", "61 B0 A1"},
      {"utf-8 wire", "UTF-8", "안녕", "EC 95 88 EB 85 95"},
      {"empty", "CP949", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TextCodec> codec = Codec(c.wireEncoding);
    ASSERT_TRUE(codec);
    std::string wire, error;
    ASSERT_TRUE(codec->ToWire(c.local, &wire, &error)) << error;
    EXPECT_EQ(Hex(wire), c.wireHex);
    EXPECT_EQ(codec->ToLocal(wire), c.local);
  }
}

TEST(TextCodecTest, WhatTheWireCannotCarryIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::string local;
    // The reason has to show the offending input itself: the character when it is valid but has no
    // place in CP949, the raw bytes in hex when it is not valid UTF-8.
    const char* reasonHolds;
  } cases[] = {
      {"emoji", "hi \xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80' cannot be sent in CP949"},
      {"invalid utf-8",
       "a\xFF"
       "b",
       "not valid UTF-8 (bytes FF 62)"},
      {"cut utf-8 sequence", "a\xEC\x95", "not valid UTF-8 (bytes EC 95)"},
  };
  // One codec serves all the rows, so a refused conversion must not leave anything behind that
  // spoils the next.
  std::unique_ptr<TextCodec> codec = Codec("CP949");
  ASSERT_TRUE(codec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire, error;
    EXPECT_FALSE(codec->ToWire(c.local, &wire, &error));
    EXPECT_NE(error.find(c.reasonHolds), std::string::npos) << error;
  }
}

TEST(TextCodecTest, BytesThatDoNotDecodeShowAsQuestionMarks) {
  std::unique_ptr<TextCodec> codec = Codec("CP949");
  ASSERT_TRUE(codec);
  // B0 A1 is one whole character, FF starts none and becomes a single question mark, and the
  // letter behind it survives. The literal is split because "\xFFa" would be read as one longer
  // hex escape.
  EXPECT_EQ(codec->ToLocal(std::string("\xB0\xA1\xFF"
                                       "a",
                                       4)),
            "가?a");
  // B0 opens a two-byte character whose second byte never comes, so the end of the input must give
  // a question mark too.
  EXPECT_EQ(codec->ToLocal(std::string("a\xB0", 2)), "a?") << "a cut character";
}

TEST(TextCodecTest, ChatTextLimitIsCountedInWireBytes) {
  // 32 syllables are 64 bytes in CP949 and 96 in UTF-8.
  std::string syllables32, syllables33;
  for (int i = 0; i < 32; ++i) syllables32 += "가";
  syllables33 = syllables32 + "가";
  struct Case {
    const char* name;
    const char* wireEncoding;
    std::vector<std::string> recipients;
    // Held in UTF-8, so the 84 bytes cut from syllables32 are 28 whole syllables, or 56 bytes in
    // CP949. Six one-letter recipients take 2 bytes each, and 68 - 12 leaves exactly 56, while the
    // full 64 bytes no longer fit.
    std::string text;
    bool fits;
  } cases[] = {
      {"64 bytes to one", "CP949", {"bob"}, syllables32, true},
      {"66 bytes to one", "CP949", {"bob"}, syllables33, false},
      {"96 bytes of utf-8", "UTF-8", {"bob"}, syllables32, false},
      {"64 bytes beside 6 recipients", "CP949", {"a", "b", "c", "d", "e", "f"}, syllables32, false},
      {"56 bytes beside 6 one-letter recipients",
       "CP949",
       {"a", "b", "c", "d", "e", "f"},
       syllables32.substr(0, 84),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TextCodec> codec = Codec(c.wireEncoding);
    ASSERT_TRUE(codec);
    std::string wire, error;
    // Conversion succeeds even for the texts that are too long. The limit is applied afterwards by
    // RequestBuilder::Chat, which sees only wire bytes.
    ASSERT_TRUE(codec->ToWire(c.text, &wire, &error)) << error;
    Message request;
    const std::string refusal = RequestBuilder::Chat(c.recipients, wire, 3, &request);
    EXPECT_EQ(refusal.empty(), c.fits) << refusal;
    if (c.fits) {
      // The text is the last field, behind the recipients. It must equal the whole converted text,
      // since a shortened one could end in half a character.
      EXPECT_EQ(Field(request, request.GetFieldCount() - 1), wire) << "never cut";
    } else {
      EXPECT_NE(refusal.find("nothing was sent"), std::string::npos) << refusal;
    }
  }
}

}  // namespace
