/*
 * Gathers the answers to one line's offers under lock_: Expect sets the count, Answer and Unsent
 * each take one off through CountLocked, and the last one sets answered_ and, if given, wake_.
 * Wait returns then or at the deadline, and Close freezes taken_ and returns a copy.
 */
#include "session/offer_answers.h"

OfferAnswers::OfferAnswers(size_t recipients, Clock::time_point deadline, EventHandle* wake)
    : deadline_(deadline), wake_(wake), taken_(recipients, false) {}

bool OfferAnswers::Create() { return lock_.Create() && answered_.Create(true, false); }

void OfferAnswers::Expect(int offers) {
  MutexLock hold(lock_);
  unanswered_ = offers;
  if (offers <= 0) answered_.Set();
}

std::shared_ptr<OfferAnswers> OfferAnswers::Answered(const std::vector<bool>& taken) {
  auto answers = std::make_shared<OfferAnswers>(taken.size(), Clock::now(), nullptr);
  if (!answers->Create()) return nullptr;
  // Comes before the hold below because Expect takes the same lock itself.
  answers->Expect(0);
  MutexLock hold(answers->lock_);
  answers->taken_ = taken;
  return answers;
}

bool OfferAnswers::CountLocked() {
  if (unanswered_ <= 0) return false;
  if (--unanswered_ > 0) return false;
  answered_.Set();
  if (wake_ != nullptr) wake_->Set();
  return true;
}

bool OfferAnswers::Answer(size_t index, bool taken) {
  MutexLock hold(lock_);
  if (closed_ || index >= taken_.size()) return false;
  // Only a yes is stored: if one node takes the talk for index 2 and another then refuses it,
  // taken_[2] stays true.
  if (taken) taken_[index] = true;
  return CountLocked();
}

bool OfferAnswers::Unsent() {
  MutexLock hold(lock_);
  if (closed_) return false;
  return CountLocked();
}

bool OfferAnswers::Settled(Clock::time_point now) {
  if (now >= deadline_) return true;
  MutexLock hold(lock_);
  return closed_ || unanswered_ <= 0;
}

void OfferAnswers::Wait() {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return;
    // Rounded up, so that the wait does not end a moment before the deadline.
    if (answered_.WaitFor(static_cast<DWORD>(left + 1))) return;
  }
}

std::vector<bool> OfferAnswers::Close() {
  MutexLock hold(lock_);
  closed_ = true;
  wake_ = nullptr;
  return taken_;
}
