#include "server/header_text.h"

std::string HeaderText(const unsigned char* bytes, int limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < limit && bytes[i] != 0; ++i) {
    const unsigned char c = bytes[i];
    if (c < 0x20 || c == 0x7F) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
