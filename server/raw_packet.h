// RawPacket: one block of bytes as one receive call returned it. Owns its
// own copy of the bytes; two packets never share an array.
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
