/*
 * Reads four decimal parts from left to right, shifting each into the value, and writes *address
 * once the whole text is used up.
 */
#include "proxy/dotted_quad.h"

bool ParseDottedQuad(const char* text, size_t length, uint32_t* address) {
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return false;
      ++at;
    }
    const size_t first = at;
    uint32_t number = 0;
    // A fourth digit stays unread, so 1234.1.1.1 fails at the next dot.
    while (at < length && at - first < 3 && text[at] >= '0' && text[at] <= '9')
      number = number * 10 + static_cast<uint32_t>(text[at++] - '0');
    const size_t digits = at - first;
    if (digits == 0 || number > 255 || (digits > 1 && text[first] == '0')) return false;
    value = value << 8 | number;
  }
  if (at != length) return false;
  *address = value;
  return true;
}
