/*
 * Recognises a PROXY header at the start of a byte stream and extracts the client's address and
 * port. The first byte chooses between the text and the binary parser, and both reject a wrong
 * byte as early as they can, so that "incomplete" means the bytes so far could still become a
 * header. No state is kept between calls: each one parses again from the first byte, so the caller
 * must pass everything received so far, not just the new part.
 */
#include "proxy/proxy_header.h"

#include <cstring>
#include <vector>

#include "platform/win32.h"
#include "proxy/dotted_quad.h"

namespace {

using Result = ProxyHeader::Result;
using Status = ProxyHeader::Status;

constexpr char kTextStart[] = "PROXY ";
constexpr size_t kTextStartLength = sizeof kTextStart - 1;
constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Version 2's command, family and transport nibbles.
constexpr int kLocal = 0x0, kProxy = 0x1;
constexpr int kUnspecified = 0x0, kInet = 0x1, kInet6 = 0x2, kUnix = 0x3;
constexpr int kStream = 0x1;

Result Invalid(int version, const std::string& problem) {
  Result result;
  result.status = Status::kInvalid;
  result.version = version;
  result.problem = problem;
  return result;
}

// The status stays at its default, kIncomplete.
Result Incomplete(int version) {
  Result result;
  result.version = version;
  return result;
}

// The connection is the load balancer's own.
Result OwnConnection(int version, size_t length) {
  Result result;
  result.status = Status::kComplete;
  result.version = version;
  result.length = length;
  return result;
}

Result Client(int version, size_t length, uint32_t address, uint16_t port) {
  Result result = OwnConnection(version, length);
  result.hasClient = true;
  result.clientAddress = address;
  result.clientPort = port;
  return result;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
bool MappedIpv4(const unsigned char* ipv6, uint32_t* address) {
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ipv6, kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  *address = uint32_t{ipv6[12]} << 24 | uint32_t{ipv6[13]} << 16 | uint32_t{ipv6[14]} << 8 |
             uint32_t{ipv6[15]};
  return true;
}

const char kIpv6Refused[] =
    "it names an IPv6 client, and only IPv4 clients (or IPv4-mapped ones) can be counted";

// A port in decimal, 0 to 65535, without a leading zero.
bool ParsePort(const std::string& text, uint16_t* port) {
  // Five digits fit a long of 32 bits, so stol cannot throw; 99999 gets through here and is
  // stopped by the 65535 check.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (text.size() > 1 && text[0] == '0') return false;
  const long value = std::stol(text);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The line of a version 1 header without its CR LF: "PROXY TCP4 SRC DST
// SPORT DPORT", the same with TCP6, or "PROXY UNKNOWN" and anything.
Result ParseTextLine(const std::string& line, size_t length) {
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    const size_t space = line.find(' ', start);
    // Two spaces in a row give an empty word, which makes the count below differ from six, so
    // doubled blanks are refused.
    words.push_back(line.substr(start, space == std::string::npos ? space : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // Tested before the word count, because any number of words may follow UNKNOWN.
  if (words.size() >= 2 && words[1] == "UNKNOWN") return OwnConnection(1, length);
  if (words.size() < 2 || (words[1] != "TCP4" && words[1] != "TCP6"))
    return Invalid(1, "its protocol is neither TCP4, TCP6 nor UNKNOWN");
  if (words.size() != 6) return Invalid(1, "it does not hold two addresses and two ports");
  uint16_t sourcePort = 0, destinationPort = 0;
  // The destination's port and address must be well formed, but they are not passed on.
  if (!ParsePort(words[4], &sourcePort) || !ParsePort(words[5], &destinationPort))
    return Invalid(1, "a port is not a number from 0 to 65535");
  if (words[1] == "TCP4") {
    uint32_t source = 0, destination = 0;
    if (!ParseDottedQuad(words[2].data(), words[2].size(), &source) ||
        !ParseDottedQuad(words[3].data(), words[3].size(), &destination))
      return Invalid(1, "an address is not an IPv4 address");
    return Client(1, length, source, sourcePort);
  }
  unsigned char source[16], destination[16];
  if (inet_pton(AF_INET6, words[2].c_str(), source) != 1 ||
      inet_pton(AF_INET6, words[3].c_str(), destination) != 1)
    return Invalid(1, "an address is not an IPv6 address");
  uint32_t mapped = 0;
  if (!MappedIpv4(source, &mapped)) return Invalid(1, kIpv6Refused);
  return Client(1, length, mapped, sourcePort);
}

Result ParseText(const unsigned char* bytes, size_t n) {
  const size_t start = n < kTextStartLength ? n : kTextStartLength;
  // Compares just the bytes that have come: "PRO" matches so far and goes on to end as incomplete.
  if (std::memcmp(bytes, kTextStart, start) != 0)
    return Invalid(0, "it does not begin with a PROXY protocol header");
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '\r') {
      // The LF may still be on its way, so a CR as the last byte is no error yet.
      if (i + 1 == n) return Incomplete(1);
      if (bytes[i + 1] != '\n') return Invalid(1, "a CR without its LF in the text header");
      return ParseTextLine(std::string(reinterpret_cast<const char*>(bytes), i), i + 2);
    }
    if (bytes[i] < 0x20 || bytes[i] > 0x7E)
      return Invalid(1, "a byte that is not printable text in the text header");
    // The byte at i is not a CR, so the earliest possible end is an LF at i + 2, making i + 3
    // bytes. At i = 105 that is 108, one more than allowed.
    if (i + 2 >= ProxyHeader::kMaxTextLength)
      return Invalid(1, "the text header has no CR LF within 107 bytes");
  }
  return Incomplete(1);
}

Result ParseBinary(const unsigned char* bytes, size_t n) {
  const size_t signature = n < sizeof kSignature ? n : sizeof kSignature;
  if (std::memcmp(bytes, kSignature, signature) != 0)
    return Invalid(0, "it does not begin with a PROXY protocol header");
  // Each byte is judged once it is there, without waiting for the full 16-byte prefix.
  if (n > 12) {
    if (bytes[12] >> 4 != 2) return Invalid(2, "its version is not 2");
    const int command = bytes[12] & 0xF;
    if (command != kLocal && command != kProxy) return Invalid(2, "an unknown command");
  }
  // With LOCAL, the family and transport byte is not examined at all.
  if (n > 13 && (bytes[12] & 0xF) == kProxy) {
    const int family = bytes[13] >> 4, transport = bytes[13] & 0xF;
    if (family > kUnix || transport > 2)
      return Invalid(2, "an unknown address family or transport");
    if (family != kUnspecified && transport != kStream)
      return Invalid(2, "it names a datagram connection, not a stream");
  }
  if (n < ProxyHeader::kBinaryPrefixLength) return Incomplete(2);
  // Big-endian: 0x00 0x0C announces 12 bytes.
  const size_t payload = size_t{bytes[14]} << 8 | bytes[15];
  if (payload > ProxyHeader::kMaxBinaryPayload)
    return Invalid(2, "it announces " + std::to_string(payload) + " bytes, more than the " +
                          std::to_string(ProxyHeader::kMaxBinaryPayload) + " allowed");
  const size_t length = ProxyHeader::kBinaryPrefixLength + payload;
  if ((bytes[12] & 0xF) == kProxy) {
    // Indexed by family: two addresses and two ports take 4 + 4 + 2 + 2 = 12 bytes for IPv4 and 16
    // + 16 + 2 + 2 = 36 for IPv6. The family check above keeps the index within the table.
    static const size_t kAddressBytes[] = {0, 12, 36, 216};
    if (payload < kAddressBytes[bytes[13] >> 4])
      return Invalid(2, "it is too short for the addresses of its family");
  }
  // From here on the whole payload is present, which the address reads below rely on.
  if (n < length) return Incomplete(2);
  const unsigned char* addresses = bytes + ProxyHeader::kBinaryPrefixLength;
  // The length still covers the payload, so the caller skips it with the header.
  if ((bytes[12] & 0xF) == kLocal) return OwnConnection(2, length);
  switch (bytes[13] >> 4) {
    case kInet: {
      const uint32_t source = uint32_t{addresses[0]} << 24 | uint32_t{addresses[1]} << 16 |
                              uint32_t{addresses[2]} << 8 | uint32_t{addresses[3]};
      // The source port follows both 4-byte addresses, hence offset 8; 0x1F 0x90 is 8080.
      const uint16_t port = static_cast<uint16_t>(addresses[8] << 8 | addresses[9]);
      return Client(2, length, source, port);
    }
    case kInet6: {
      uint32_t mapped = 0;
      if (!MappedIpv4(addresses, &mapped)) return Invalid(2, kIpv6Refused);
      // Both 16-byte addresses come first, so the source port is at 32.
      const uint16_t port = static_cast<uint16_t>(addresses[32] << 8 | addresses[33]);
      return Client(2, length, mapped, port);
    }
    default:  // unspecified, or a Unix socket on the balancer's own host
      return OwnConnection(2, length);
  }
}

}  // namespace

ProxyHeader::Result ProxyHeader::Parse(const unsigned char* bytes, size_t n) {
  if (n == 0) return Incomplete(0);
  // 'P' and 0x0D differ, so one byte is enough to choose the parser.
  if (bytes[0] == static_cast<unsigned char>(kTextStart[0])) return ParseText(bytes, n);
  if (bytes[0] == kSignature[0]) return ParseBinary(bytes, n);
  return Invalid(0, "it does not begin with a PROXY protocol header");
}
