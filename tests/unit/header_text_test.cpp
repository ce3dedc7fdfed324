// Console text of header bytes: where it ends, and which bytes are escaped.
#include <gtest/gtest.h>

#include <string>

#include "server/header_text.h"

namespace {

// Runs header bytes through HeaderText, which stops at the first zero byte or at the limit,
// whichever comes first, and writes control bytes as \x and two lower-case hex digits.
TEST(HeaderText, EndsAtZeroOrLimitAndEscapesControlBytes) {
  const struct {
    const char* name;
    // Rows with a zero inside give their length, since a plain literal would end there:
    // "ZELQ\0UAM" is 8 bytes, of which 4 are shown.
    std::string bytes;
    int limit;
    std::string expected;
  } cases[] = {
      {"plain header text", "ZELQUAMORINE\xC0\xCE\xC1\xF5", 16, "ZELQUAMORINE\xC0\xCE\xC1\xF5"},
      {"ends at the first zero", std::string("ZELQ\0UAM", 8), 8, "ZELQ"},
      {"first byte zero", std::string("\0ZELQ", 5), 5, ""},
      {"ends at the limit", std::string(40, 'A'), 32, std::string(32, 'A')},
      {"terminal escape", "\x1b[2J", 4, "\\x1b[2J"},
      {"line breaks", "a\r\nb", 4, "a\\x0d\\x0ab"},
      {"lowest and highest control bytes", "\x01\x1f\x7f", 3, "\\x01\\x1f\\x7f"},
      {"space, tilde and bytes from 0x80 stay", " ~\x80\xff", 4, " ~\x80\xff"},
      {"a backslash stays", "a\\b", 3, "a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderText(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.limit),
              c.expected)
        << c.name;
  }
}

}  // namespace
