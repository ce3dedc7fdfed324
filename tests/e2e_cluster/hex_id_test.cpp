/*
 * Checks that raw bytes survive a round trip through hex and that refused input leaves the output
 * string untouched.
 */
#include "cluster/hex_id.h"

#include <gtest/gtest.h>

namespace {

TEST(HexIdTest, EncodesEveryByteAndDecodesOnlyWholeHex) {
  const std::string cp949 = "\xB0\xA1z\x01\xFF";
  EXPECT_EQ(HexEncode(cp949), "b0a17a01ff");
  std::string back;
  ASSERT_TRUE(HexDecode("b0a17a01ff", back));
  EXPECT_EQ(back, cp949);
  // Upper-case digits decode too, though encoding writes lower case.
  ASSERT_TRUE(HexDecode("B0A1", back));
  EXPECT_EQ(back, "\xB0\xA1");
  for (const char* bad : {"", "a", "abc", "zz", "0g", "a.b", "*"}) {
    std::string out = "kept";
    EXPECT_FALSE(HexDecode(bad, out)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
}

}  // namespace
