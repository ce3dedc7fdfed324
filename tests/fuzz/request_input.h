// RequestInput: how request_fuzz reads one input, shared with the seed
// generator that writes them.
//
//   byte 0      flags: bit 0 the sender is logged in, bits 1-2 its id length
//   then blocks: one byte n, then 1 + n % 100 bytes (fewer at the end)
//
// Each block is one receive's worth, handed to CheckRequest as it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct RequestInput {
  static constexpr int kMaxBlocks = 8;
  static constexpr int kMaxBlockSize = 100;
  static constexpr uint8_t kLoggedIn = 0x01;

  static uint8_t Flags(bool loggedIn, int idLength) {
    return static_cast<uint8_t>((loggedIn ? kLoggedIn : 0) | (idLength & 3) << 1);
  }
  static bool LoggedIn(uint8_t flags) { return (flags & kLoggedIn) != 0; }
  static int IdLength(uint8_t flags) { return (flags >> 1) & 3; }

  // Appends one block of 1 to 100 bytes to an input being written.
  static void AppendBlock(std::string& input, const unsigned char* bytes, int length) {
    input.push_back(static_cast<char>(length - 1));
    input.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  }
};
