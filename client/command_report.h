// CommandReport: what one member command came to, in the local encoding,
// for a printer to show as text or JSON. A plain value.
#pragma once

#include <string>
#include <vector>

#include "protocol/friend_list.h"

struct CommandReport {
  enum class Outcome {
    kOk,
    kRefused,          // the server said no
    kConnectionError,  // unreachable, closed, or no answer in time
    kUsageError,       // refused here, before anything was sent
  };

  Outcome outcome = Outcome::kOk;
  // Why, for anything but kOk; for kOk an optional note.
  std::string message;
  std::vector<FriendList::Entry> friends;
  std::vector<std::string> reached;
  std::vector<std::string> unreached;
  // Recipients the server's echo had no room to name: reached or not.
  std::vector<std::string> unknown;
  // Of the unreached, those the server kept the line for (they are away):
  // it is handed to them when they come back.
  std::vector<std::string> kept;

  bool Ok() const { return outcome == Outcome::kOk; }
  // 0 ok, 1 refused, 2 connection or usage error.
  int ExitStatus() const {
    switch (outcome) {
      case Outcome::kOk:
        return 0;
      case Outcome::kRefused:
        return 1;
      default:
        return 2;
    }
  }

  static CommandReport Fail(Outcome outcome, std::string message) {
    CommandReport result;
    result.outcome = outcome;
    result.message = std::move(message);
    return result;
  }
};
