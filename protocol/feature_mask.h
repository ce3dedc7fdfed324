// FeatureMask: the mask of protocol additions that REQ_FEATURES asks for and
// RES_FEATURES answers with (FEATURE_* bits of command_codes.h), carried in
// field 0 as up to four bytes, least significant first. A plain helper.
#pragma once

#include <cstdint>

#include "protocol/message.h"

class FeatureMask {
 public:
  static constexpr int kBytes = 4;

  // The REQ_FEATURES asking for mask, with param.
  static Message BuildRequest(uint32_t mask, int param = 0);
  // The RES_FEATURES that says mask is on, with param.
  static Message BuildReply(uint32_t mask, int param = 0);
  // Field 0 of a REQ_FEATURES or RES_FEATURES: its first four bytes, least
  // significant first (a shorter field gives the high bytes 0; a missing or
  // unreadable one, the mask 0).
  static uint32_t Read(const Message& message);
};
