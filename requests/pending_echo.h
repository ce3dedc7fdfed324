// PendingEcho: the echo of a chat line whose recipients on other nodes of
// the cluster have not all answered yet, and what it needs of the request
// meanwhile. StartRequest makes it; FinishEcho writes the echo once the
// line is settled (or waits for that). The sender's other requests go on
// in the meantime; its connection keeps the replies in order.
//
// Threads: one at a time, the one running or writing the connection's
// replies; the answers themselves come in through line (see LineHandover).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "session/line_handover.h"

struct PendingEcho {
  // A recipient as the echo lists it when nobody took their talk.
  struct Recipient {
    std::string id;  // as the request gave it, up to its first NUL
    int recipientByte = 0;
    bool kept = false;  // away, and the line kept for them
  };

  bool Settled(OfferAnswers::Clock::time_point now) const { return line.Settled(now); }

  int param = 0;
  std::string text;
  uint32_t senderFeatures = 0;
  metrics::Clock::time_point started;
  std::vector<Recipient> recipients;
  LineHandover line;
};
