/*
 * Copies bytes one by one into a string, escaping control codes; HeaderText does the same work
 * starting from an empty string.
 */
#include "server/header_text.h"

std::string HeaderText(const unsigned char* bytes, int limit) {
  std::string text;
  AppendHeaderText(text, bytes, limit);
  return text;
}

void AppendHeaderText(std::string& out, const unsigned char* bytes, int limit) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < limit && bytes[i] != 0; ++i) {
    const unsigned char c = bytes[i];
    if (c < 0x20 || c == 0x7F) {
      // 0x1B becomes \x1b: high half 1, low half 11. There is no terminator, so sizeof is exactly
      // 4.
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    } else {
      out += static_cast<char>(c);
    }
  }
}
