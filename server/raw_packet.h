// RawPacket: one record (or the bytes of one that the cutter gave up
// waiting for), as the receive thread cut it from the stream. Owns its own
// copy of the bytes; two packets never share an array.
#pragma once

#include <cstdint>

struct RawPacket {
  RawPacket() = default;
  RawPacket(int32_t n, const unsigned char* bytes);
  RawPacket(const RawPacket& other);
  // Copies other into this packet, which must be empty.
  RawPacket& operator=(const RawPacket& other);
  ~RawPacket();

  unsigned char* data = nullptr;  // null in an empty packet
  int32_t length = 0;
};
