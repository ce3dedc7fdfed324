// LineHandover: one chat line handed to its recipients, with the answers of
// the other nodes it was offered to perhaps still to come. handed says what
// each recipient came to as far as known now: one offered elsewhere counts
// as not reached until a node takes it, which Finish folds in.
//
// Threads: the sender's (one at a time); the answers are filled in on the
// cluster's thread (see OfferAnswers).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "session/handover.h"
#include "session/offer_answers.h"

struct LineHandover {
  LineHandover() = default;
  // One owner of the answers: whoever drops the line closes them, after
  // which they no longer touch its wake.
  LineHandover(LineHandover&&) = default;
  LineHandover& operator=(LineHandover&& other) {
    Drop();
    handed = std::move(other.handed);
    offered = std::move(other.offered);
    answers = std::move(other.answers);
    return *this;
  }
  LineHandover(const LineHandover&) = delete;
  LineHandover& operator=(const LineHandover&) = delete;
  ~LineHandover() { Drop(); }

  // Lets go of the answers still to come, closed.
  void Drop() {
    if (answers != nullptr) answers->Close();
    answers.reset();
  }

  // Every offer answered, or past its deadline: Finish does not wait.
  bool Settled(OfferAnswers::Clock::time_point now) const {
    return answers == nullptr || answers->Settled(now);
  }
  // Waits until settled, then folds what the other nodes took into handed;
  // answers that come later change nothing.
  void Finish() {
    if (answers == nullptr) return;
    answers->Wait();
    const std::vector<bool> taken = answers->Close();
    for (size_t k = 0; k < offered.size() && k < taken.size(); ++k)
      if (taken[k]) handed[offered[k]] = Handover::kReached;
    answers.reset();
  }

  std::vector<Handover> handed;
  // The recipients offered to other nodes, in the order their answers name
  // them.
  std::vector<size_t> offered;
  // Null once nothing is left to come.
  std::shared_ptr<OfferAnswers> answers;
};
