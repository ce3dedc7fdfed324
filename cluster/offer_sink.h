// OfferSink: where the answers to one chat line's offers to other nodes go
// as they come, one answer for each node offered a recipient's talk. The
// cluster node calls Expect once, before the first offer goes out, and then
// Answer (on the NATS library's delivery thread) or Unsent for each offer.
// Whoever made it decides how long to wait for them.
#pragma once

#include <cstddef>

class OfferSink {
 public:
  virtual ~OfferSink() = default;
  // How many answers the line's offers will bring.
  virtual void Expect(int offers) = 0;
  // A node's answer for recipient index: it took the talk or not. True
  // when no answer is awaited any more.
  virtual bool Answer(size_t index, bool taken) = 0;
  // An offer that could not be sent: answered "not taken" at once.
  virtual bool Unsent() = 0;
};
