/*
 * Gives each packet its own heap array, by deep copy on construction and assignment.
 */
#include "server/raw_packet.h"

RawPacket::RawPacket(int32_t n, const unsigned char* bytes) : length(n) {
  // At least one byte, so data is not null here even for length 0.
  data = new unsigned char[n > 0 ? n : 1];
  for (int32_t i = 0; i < n; ++i) data[i] = bytes[i];
}

RawPacket::RawPacket(const RawPacket& other) : RawPacket(other.length, other.data) {}

RawPacket& RawPacket::operator=(const RawPacket& other) {
  // Otherwise the delete below would free the bytes about to be copied.
  if (this == &other) return *this;
  delete[] data;
  length = other.length;
  data = new unsigned char[length > 0 ? length : 1];
  for (int32_t i = 0; i < length; ++i) data[i] = other.data[i];
  return *this;
}

RawPacket::~RawPacket() { delete[] data; }
