/*
 * Escapes bytes one at a time into plain ASCII; a backslash becomes \x5C, so escaped and literal
 * text stay distinct.
 */
#include "db/printable_bytes.h"

std::string PrintableBytes(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}
