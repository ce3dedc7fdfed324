// The PROXY protocol's header, version 1 and 2, byte by byte, and the
// address ranges that say whose connections carry one.
#include "proxy/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/address_ranges.h"

namespace {

using Status = ProxyHeader::Status;

// The length is spelled out because the fifth byte is zero; without it the string would stop after
// four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version and command, family and
// transport, the length of what follows, then that.
std::string Binary(int command, int familyTransport, const std::string& payload) {
  std::string header = kSignature;
  // The high half of this byte is the version, 2, and the low half the command: 1 (PROXY) gives
  // 0x21 and 0 (LOCAL) gives 0x20.
  header += static_cast<char>(0x20 | command);
  header += static_cast<char>(familyTransport);
  // The length goes high byte first, so a payload of 2048 bytes is written as 08 00.
  header += static_cast<char>(payload.size() >> 8);
  header += static_cast<char>(payload.size() & 0xFF);
  return header + payload;
}

// Takes ints so that values above 127 and zeros can be listed plainly; each is narrowed to one
// char.
std::string Bytes(const std::vector<int>& values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// IPv4 source 192.0.2.7:51000 to 198.51.100.1:1000.
const std::string kInetAddresses = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x03, 0xE8});
// IPv6 source and destination, 16 bytes each, then the two ports.
std::string Inet6Addresses(const std::string& source) {
  // The source must be 16 bytes long. The destination is ::1, and with the two 2-byte ports the
  // block comes to 36 bytes.
  return source + std::string(15, '\0') + "\x01" + Bytes({0xC7, 0x38, 0x03, 0xE8});
}
const std::string kMapped = std::string(10, '\0') + Bytes({0xFF, 0xFF, 192, 0, 2, 7});
// 2001:db8::1, an address with no IPv4 form, which the parser is expected to refuse as a client.
const std::string kIpv6 = Bytes({0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') + "\x01";

constexpr uint32_t k192_0_2_7 = 0xC0000207;

// Passes the size along with the data, so zero bytes inside a header count like the others.
ProxyHeader::Result Parse(const std::string& bytes) {
  return ProxyHeader::Parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Gives failures a readable name. EXPECT_EQ compares two const char* as pointers, so a result of
// this function should be compared only with another result of it, not with a literal written in a
// test.
const char* StatusName(Status s) {
  switch (s) {
    case Status::kIncomplete:
      return "incomplete";
    case Status::kComplete:
      return "complete";
    case Status::kInvalid:
      return "invalid";
  }
  // Reached only by a value outside the enum. With no default label above, a compiler can warn
  // when a new status is left out of the switch.
  return "?";
}

TEST(ProxyHeader, WholeHeadersNameTheirClient) {
  const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 51000 1000\r\n";
  // Headers without a client are still complete: the connection is good but names nobody. The two
  // longest cases sit exactly on their limits: "PROXY UNKNOWN " and CR LF take 16 bytes, leaving
  // 91 of the 107 for filler, and the 12 address bytes plus 2036 zeros make a payload of 2048.
  const struct {
    const char* label;
    std::string header;
    int version;
    bool hasClient;
    uint32_t client;
    uint16_t port;
  } cases[] = {
      {"v1 TCP4", v1, 1, true, k192_0_2_7, 51000},
      {"v1 TCP6, IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.7 ::1 51000 1000\r\n", 1, true,
       k192_0_2_7, 51000},
      {"v1 lowest values", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 1, true, 0, 0},
      {"v1 UNKNOWN: the balancer's own", "PROXY UNKNOWN\r\n", 1, false, 0, 0},
      {"v1 UNKNOWN with addresses left unread", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", 1, false, 0,
       0},
      {"v1 at its longest, 107 bytes", "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n", 1,
       false, 0, 0},
      {"v2 PROXY over IPv4", Binary(1, 0x11, kInetAddresses), 2, true, k192_0_2_7, 51000},
      {"v2 with extensions after the addresses",
       Binary(1, 0x11, kInetAddresses + Bytes({0x04, 0x00, 0x02, 'a', 'b'})), 2, true, k192_0_2_7,
       51000},
      {"v2 PROXY over IPv6, IPv4-mapped", Binary(1, 0x21, Inet6Addresses(kMapped)), 2, true,
       k192_0_2_7, 51000},
      {"v2 LOCAL: a health check", Binary(0, 0x00, ""), 2, false, 0, 0},
      {"v2 LOCAL with addresses left unread", Binary(0, 0x11, kInetAddresses), 2, false, 0, 0},
      {"v2 PROXY, unspecified family", Binary(1, 0x00, ""), 2, false, 0, 0},
      {"v2 PROXY from a Unix socket", Binary(1, 0x31, std::string(216, 'u')), 2, false, 0, 0},
      {"v2 at its longest", Binary(1, 0x11, kInetAddresses + std::string(2048 - 12, '\0')), 2, true,
       k192_0_2_7, 51000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The client's own bytes after the header stay out of it.
    const ProxyHeader::Result r = Parse(c.header + "\x15\x16tav");
    // ASSERT, because the fields below mean something only for a complete header; a failure here
    // also ends the test before the remaining cases.
    ASSERT_EQ(StatusName(Status::kComplete), StatusName(r.status)) << r.problem;
    // The length is how a caller finds where the client's own bytes begin, so the five bytes added
    // above must not be counted.
    EXPECT_EQ(c.header.size(), r.length);
    EXPECT_EQ(c.version, r.version);
    EXPECT_EQ(c.hasClient, r.hasClient);
    // Address and port are compared only when a client was named; the zeros in the other rows are
    // just filler.
    if (c.hasClient) {
      EXPECT_EQ(c.client, r.clientAddress);
      EXPECT_EQ(c.port, r.clientPort);
    }
  }
}

// Every prefix of a good header is incomplete: each byte may be taken off
// the connection before the next arrives.
TEST(ProxyHeader, EveryPrefixOfAGoodHeaderIsIncomplete) {
  for (const std::string& header : {std::string("PROXY TCP4 192.0.2.7 198.51.100.1 51000 1000\r\n"),
                                    Binary(1, 0x11, kInetAddresses), Binary(0, 0x00, "")}) {
    // Starts at 0, so an empty input also counts as incomplete, and stops one short of the whole,
    // which the check after the loop expects to be complete.
    for (size_t n = 0; n < header.size(); ++n) {
      const ProxyHeader::Result r = Parse(header.substr(0, n));
      EXPECT_EQ(StatusName(Status::kIncomplete), StatusName(r.status))
          << n << " bytes of " << header.size() << ": " << r.problem;
    }
    EXPECT_EQ(StatusName(Status::kComplete), StatusName(Parse(header).status));
  }
}

TEST(ProxyHeader, BrokenHeadersAreRefusedAsSoonAsTheyShow) {
  std::string noVersion2 = Binary(1, 0x11, kInetAddresses);
  // Byte 12 holds version and command: 0x11 keeps the command but claims version 1 behind the
  // binary signature.
  noVersion2[12] = 0x11;
  // Bytes 14 and 15 are the payload length, high byte first: 08 01 is 2049, one more than the
  // longest accepted in the test above. No payload follows, so the string is just the 16 fixed
  // bytes.
  std::string tooLong = Binary(1, 0x11, "");
  tooLong[14] = 0x08;  // 2049 bytes announced
  tooLong[15] = 0x01;
  // Many rows differ from a good header in one respect, to pin down one rule each. The 107-byte
  // row has 14 bytes of text and 93 of filler and is refused without waiting, since a CR LF could
  // now only come too late. The short version 2 rows carry 11 bytes where IPv4 needs 12, and 12
  // where IPv6 needs 36.
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      // Not a header at all: a client's request, a TLS hello, a near miss.
      {"a tav request", std::string("\x10\x00\x00\x00", 4)},
      {"a TLS client hello", "\x16\x03\x01\x02\x00"},
      {"lower case", "proxy TCP4 "},
      {"no space after PROXY", "PROXY\r\n"},
      {"a broken signature", std::string("\r\n\r\n\0\r\nQUIX", 12)},
      // Version 1
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 missing port", "PROXY TCP4 192.0.2.7 198.51.100.1 51000\r\n"},
      {"v1 one word too many", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n"},
      {"v1 double space", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 octet past 255", "PROXY TCP4 192.0.2.256 198.51.100.1 1 2\r\n"},
      {"v1 leading zero", "PROXY TCP4 192.0.2.07 198.51.100.1 1 2\r\n"},
      {"v1 port past 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n"},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +1 2\r\n"},
      {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 an IPv6 client", "PROXY TCP6 2001:db8::1 ::1 1 2\r\n"},
      {"v1 LF without CR", "PROXY TCP4 192.0.2.7\n"},
      {"v1 CR without LF", "PROXY TCP4 192.0.2.7\rx"},
      {"v1 control byte", std::string("PROXY TCP4 \0", 12)},
      {"v1 no CR LF within 107 bytes", "PROXY UNKNOWN " + std::string(107 - 14, 'x')},
      // Version 2
      {"v2 version 1 in the binary form", noVersion2},
      {"v2 unknown command", Binary(2, 0x11, kInetAddresses)},
      {"v2 unknown family", Binary(1, 0x41, kInetAddresses)},
      {"v2 datagram", Binary(1, 0x12, kInetAddresses)},
      {"v2 too short for IPv4", Binary(1, 0x11, kInetAddresses.substr(0, 11))},
      {"v2 too short for IPv6", Binary(1, 0x21, kInetAddresses)},
      {"v2 an IPv6 client", Binary(1, 0x21, Inet6Addresses(kIpv6))},
      {"v2 oversized, at its first 16 bytes", tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProxyHeader::Result r = Parse(c.bytes);
    EXPECT_EQ(StatusName(Status::kInvalid), StatusName(r.status));
    EXPECT_FALSE(r.problem.empty()) << "says why";
  }
  // The oversized one is known before its payload comes.
  EXPECT_EQ(StatusName(Status::kInvalid), StatusName(Parse(tooLong.substr(0, 16)).status));
  // Without byte 15 the length is known only to start with 08, which could still be the permitted
  // 2048, so no verdict is possible yet.
  EXPECT_EQ(StatusName(Status::kIncomplete), StatusName(Parse(tooLong.substr(0, 15)).status));
}

// Each octet is made unsigned before the shift; 192 << 24 does not fit a signed 32-bit int.
uint32_t Host(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

TEST(AddressRanges, AddressesAndRangesMatchTheirOwnAlone) {
  AddressRanges ranges;
  std::string error;
  ASSERT_TRUE(
      AddressRanges::Parse(" 10.0.0.0/8, 192.168.1.5 ,172.16.0.0/12,127.0.0.2/32", &ranges, &error))
      << error;
  const struct {
    uint32_t address;
    bool in;
  } cases[] = {
      {Host(10, 0, 0, 0), true},       {Host(10, 255, 255, 255), true},
      {Host(11, 0, 0, 0), false},      {Host(9, 255, 255, 255), false},
      {Host(192, 168, 1, 5), true},    {Host(192, 168, 1, 4), false},
      {Host(192, 168, 1, 6), false},   {Host(172, 16, 0, 1), true},
      {Host(172, 31, 255, 255), true}, {Host(172, 32, 0, 0), false},
      {Host(127, 0, 0, 2), true},      {Host(127, 0, 0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in, ranges.Contains(c.address)) << std::hex << c.address;

  // Prefix 0 needs its own check because shifting a 32-bit value by 32 to build the mask is
  // undefined in C++.
  ASSERT_TRUE(AddressRanges::Parse("0.0.0.0/0", &ranges, &error));
  EXPECT_TRUE(ranges.Contains(Host(203, 0, 113, 9))) << "/0 is every address";
  // Blank text parses successfully into no ranges. The object held every address just before, so
  // this also shows that a good parse replaces the old contents and does not add to them.
  ASSERT_TRUE(AddressRanges::Parse("  ", &ranges, &error));
  EXPECT_TRUE(ranges.empty()) << "blank: none trusted";
  EXPECT_FALSE(ranges.Contains(Host(127, 0, 0, 1)));
}

TEST(AddressRanges, WrongEntriesAreRefusedAndNamed) {
  for (const char* text : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/-1", "10.1.2.3/8",
                           "10.0.0", "10.0.0.0.1", "::1", "2001:db8::/32", "localhost", "10.0.0.1,",
                           ",10.0.0.1", "10.0.0.1,,10.0.0.2", "10.0.0.1 10.0.0.2", "010.0.0.1"}) {
    AddressRanges ranges;
    std::string unused;
    // Filled first, so that the last check can tell a failed parse that keeps the old ranges from
    // one that clears them.
    ASSERT_TRUE(AddressRanges::Parse("127.0.0.1", &ranges, &unused));
    // A fresh string for each text, so a message found in it must come from the parse being
    // tested.
    std::string error;
    EXPECT_FALSE(AddressRanges::Parse(text, &ranges, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_TRUE(ranges.Contains(Host(127, 0, 0, 1))) << text << ": left as it was";
  }
}

}  // namespace
