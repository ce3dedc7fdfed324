/*
 * Turns a comma-separated list into pairs of network address and mask, and tests an address by
 * masking it and comparing the rest. Parse collects into a local object and assigns it at the end,
 * so entries read before a bad one never reach the caller.
 */
#include "proxy/address_ranges.h"

#include "proxy/dotted_quad.h"

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; /8 gives 0xFF000000.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

bool AddressRanges::Parse(const std::string& text, AddressRanges* ranges, std::string* error) {
  AddressRanges parsed;
  if (Trim(text).empty()) {
    *ranges = parsed;
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (entry.empty()) {
      *error = "an empty entry in '" + text + "'";
      return false;
    }
    const size_t slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    uint32_t first = 0;
    int prefix = 32;
    bool ok = ParseDottedQuad(address.data(), address.size(), &first);
    if (ok && slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      // Two digits at most keep stoi from throwing.
      ok = !bits.empty() && bits.size() <= 2 &&
           bits.find_first_not_of("0123456789") == std::string::npos &&
           (bits.size() == 1 || bits[0] != '0');
      if (ok) prefix = std::stoi(bits);
      ok = ok && prefix <= 32;
    }
    if (!ok) {
      *error = "'" + entry + "' is neither an IPv4 address nor an IPv4 range (a.b.c.d/N)";
      return false;
    }
    const uint32_t mask = MaskOf(prefix);
    if ((first & ~mask) != 0) {
      *error = "'" + entry + "' has bits set past its /" + std::to_string(prefix) + " prefix";
      return false;
    }
    parsed.ranges_.push_back({first, mask});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *ranges = parsed;
  return true;
}

bool AddressRanges::Contains(uint32_t address) const {
  for (const Range& range : ranges_)
    if ((address & range.mask) == range.first) return true;
  return false;
}
