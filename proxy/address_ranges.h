// AddressRanges: the IPv4 addresses and CIDR ranges of trusted_proxies, the
// load balancers whose connections begin with a PROXY protocol header. A
// plain value, filled once at start-up and only read afterwards, so any
// thread may ask it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AddressRanges {
 public:
  // Parses a comma-separated list of a.b.c.d and a.b.c.d/N (N from 0 to
  // 32), blanks around each allowed; an empty or blank text is no range at
  // all. False on the first entry that is neither, or a range with bits set
  // past its prefix (10.1.2.3/8: a typing slip, as 10.0.0.0/8 was meant),
  // with *error naming it; *ranges is then unchanged.
  static bool Parse(const std::string& text, AddressRanges* ranges, std::string* error);

  // Whether address (host order) lies in one of the ranges.
  bool Contains(uint32_t address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    uint32_t first;
    uint32_t mask;
  };
  std::vector<Range> ranges_;
};
