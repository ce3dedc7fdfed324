// AnswersSink: the cluster node's answers to one line's offers, passed into
// the OfferAnswers that the line's sender waits on. Threads: as OfferSink.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "cluster/offer_sink.h"
#include "session/offer_answers.h"

class AnswersSink : public OfferSink {
 public:
  explicit AnswersSink(std::shared_ptr<OfferAnswers> answers) : answers_(std::move(answers)) {}

  void Expect(int offers) override { answers_->Expect(offers); }
  bool Answer(size_t index, bool taken) override { return answers_->Answer(index, taken); }
  bool Unsent() override { return answers_->Unsent(); }

 private:
  const std::shared_ptr<OfferAnswers> answers_;
};
