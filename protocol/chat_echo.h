// ChatEcho: the RES_ECHO reply to a chat line: the text as the server got it
// (cut from its end when the unreached recipients needed the room) and the
// recipients it did not reach (no session for them), each id followed by its
// recipient byte, wire encoding. When even an empty text left no room for all
// of them, the last are left out and the header's reserved byte says so
// (Cut: its bit 0). To a client that turned FEATURE_KEPT_ECHO on, bit 1 + u of the
// same byte says that the line was kept for the u-th unreached recipient
// listed (at most six are: bits 1 to 6). The server builds one with
// AppendUnreached, SetCut and SetKept; the client reads it with Parse. A
// plain value.
#pragma once

#include <string>
#include <vector>

#include "protocol/message.h"

class ChatEcho {
 public:
  // Appends an unreached recipient's id (up to its first NUL) and byte to
  // the echo; false, and nothing appended, when the pair does not fit.
  static bool AppendUnreached(Message* echo, const char* id, int recipientByte);
  // Marks the echo as leaving unreached recipients out, or not.
  static void SetCut(Message* echo, bool cut) {
    echo->SetReservedByte((echo->GetReservedByte() & ~1) | (cut ? 1 : 0));
  }
  // Marks the line as kept for the u-th unreached recipient listed (from 0).
  static void SetKept(Message* echo, int u) {
    if (u >= 0 && u < kMaxKeptMarks) echo->SetReservedByte(echo->GetReservedByte() | 2 << u);
  }
  static constexpr int kMaxKeptMarks = 6;

  // False when the reply is not RES_ECHO or its fields cannot be read.
  static bool Parse(const Message& reply, ChatEcho* echo);

  const std::string& Text() const { return text_; }
  const std::vector<std::string>& Unreached() const { return unreached_; }
  // One entry per unreached recipient: whether the line was kept for them.
  const std::vector<bool>& Kept() const { return kept_; }
  // True when unreached recipients were left out of the echo.
  bool Cut() const { return cut_; }

 private:
  std::string text_;
  std::vector<std::string> unreached_;
  std::vector<bool> kept_;
  bool cut_ = false;
};
