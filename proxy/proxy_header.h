// ProxyHeader: reads the header that a load balancer speaking the PROXY
// protocol puts before a client's own bytes, version 1 (one line of text)
// or version 2 (binary), to learn the client's address. It sees bytes only:
// the caller reads them from the connection and asks again as more come.
//
// What a header names:
//   - an IPv4 client (TCP4, or TCP6 with an IPv4-mapped address
//     ::ffff:a.b.c.d): that client's address and port;
//   - no client of its own (version 1 UNKNOWN; version 2 LOCAL, or an
//     unspecified or Unix-socket source): the connection is the load
//     balancer's own, a health check as a rule, and counts as its address;
//   - any other IPv6 client: refused, since this server counts IPv4
//     addresses only and cannot tell one IPv6 client from another.
// Version 2's extensions (TLVs) are skipped unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ProxyHeader {
 public:
  // Version 1: the whole line, "PROXY " to CR LF, is at most 107 bytes.
  static constexpr size_t kMaxTextLength = 107;
  // Version 2: 16 bytes, then as many as they announce; the addresses take
  // at most 216 (Unix sockets), and extensions past 2 KiB are refused.
  static constexpr size_t kBinaryPrefixLength = 16;
  static constexpr size_t kMaxBinaryPayload = 2048;
  static constexpr size_t kMaxLength = kBinaryPrefixLength + kMaxBinaryPayload;

  enum class Status {
    kIncomplete,  // every byte so far belongs to a header that has not ended
    kComplete,    // a header of length bytes
    kInvalid,     // no header here, or a broken one: problem says which
  };

  // The outcome of one Parse.
  struct Result {
    Status status = Status::kIncomplete;
    size_t length = 0;           // kComplete: the header's bytes; the client's begin after them
    int version = 0;             // 1 or 2, once known
    bool hasClient = false;      // kComplete: a client address was named
    uint32_t clientAddress = 0;  // host order (192.0.2.1 is 0xC0000201)
    uint16_t clientPort = 0;
    std::string problem;  // kInvalid: why, for the operator's log
  };

  // Parses the first n bytes of a connection. kIncomplete means that all n
  // bytes are part of the header, so a caller may consume them and ask
  // again with more; kComplete leaves the bytes past length to the client.
  // A header that has not ended within its longest allowed length is
  // kInvalid.
  static Result Parse(const unsigned char* bytes, size_t n);
};
