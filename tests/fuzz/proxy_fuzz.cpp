// proxy_fuzz: the PROXY protocol header parser on arbitrary bytes. Besides
// not crashing or reading past its input it must: end a header within its
// longest allowed length; say the same of the header alone as of the
// header with more bytes behind it; call a prefix incomplete only when
// every shorter one is too; and give a reason for every refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "proxy/proxy_header.h"

namespace {

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "proxy_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(condition) ((condition) ? (void)0 : Fail(#condition, __LINE__))

using Status = ProxyHeader::Status;

// The parser on a copy of exactly n bytes, so that a read past them is
// the sanitizer's to see.
ProxyHeader::Result ParseCopy(const uint8_t* data, size_t n) {
  const std::vector<unsigned char> bytes(data, data + n);
  return ProxyHeader::Parse(bytes.data(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProxyHeader::Result r = ParseCopy(data, size);
  switch (r.status) {
    case Status::kComplete: {
      REQUIRE(r.length > 0 && r.length <= size && r.length <= ProxyHeader::kMaxLength);
      REQUIRE(r.version == 1 || r.version == 2);
      const ProxyHeader::Result alone = ParseCopy(data, r.length);
      REQUIRE(alone.status == Status::kComplete && alone.length == r.length);
      REQUIRE(alone.hasClient == r.hasClient && alone.clientAddress == r.clientAddress &&
              alone.clientPort == r.clientPort);
      REQUIRE(ParseCopy(data, r.length - 1).status == Status::kIncomplete);
      break;
    }
    case Status::kIncomplete:
      REQUIRE(size < ProxyHeader::kMaxLength);
      if (size > 0) REQUIRE(ParseCopy(data, size - 1).status == Status::kIncomplete);
      break;
    case Status::kInvalid:
      REQUIRE(!r.problem.empty());
      if (size > 0) REQUIRE(ParseCopy(data, size - 1).status != Status::kComplete);
      break;
  }
  return 0;
}
