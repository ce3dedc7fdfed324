// KeptLine: one chat line kept in tavu_kept for a member who was logged in
// nowhere when it was sent: who sent it, the two bytes of its MSG_TALK, its
// text and when it was sent (seconds since 1970 UTC). lineId orders the
// lines of a member, oldest first (0 before it is stored). A plain value.
#pragma once

#include <cstdint>
#include <string>

struct KeptLine {
  uint64_t lineId = 0;
  std::string sender;
  int senderByte = 0;
  int recipientByte = 0;
  std::string text;
  int64_t sentAt = 0;
};
