#include "server/echo_queue.h"

#include <chrono>
#include <utility>
#include <vector>

#include "requests/dispatch.h"

bool EchoQueue::Push(std::unique_ptr<PendingEcho> echo) {
  return PushEntry(Entry{std::move(echo), Message()});
}

bool EchoQueue::Push(const Message& reply) { return PushEntry(Entry{nullptr, reply}); }

bool EchoQueue::PushEntry(Entry entry) {
  MutexLock hold(lock_);
  const bool first = entries_.empty();
  entries_.push_back(std::move(entry));
  size_.store(entries_.size(), std::memory_order_release);
  return first;
}

bool EchoQueue::WriteReady(Outbox& outbox, Said said) {
  MutexLock hold(lock_);
  const auto now = OfferAnswers::Clock::now();
  // Every reply ready at the front goes in one write.
  std::vector<Message> ready;
  while (!entries_.empty()) {
    Entry& front = entries_.front();
    if (front.echo != nullptr) {
      if (!front.echo->Settled(now)) break;
      FinishEcho(*front.echo, front.reply);
    }
    ready.push_back(front.reply);
    entries_.pop_front();
  }
  size_.store(entries_.size(), std::memory_order_release);
  if (ready.empty()) return true;
  if (!outbox.WriteWaiting(ready)) return false;
  for (const Message& reply : ready) said(reply);
  return true;
}

bool EchoQueue::WriteAll(Outbox& outbox, Said said) {
  for (;;) {
    std::shared_ptr<OfferAnswers> answers;
    {
      MutexLock hold(lock_);
      if (entries_.empty()) return true;
      if (entries_.front().echo != nullptr) answers = entries_.front().echo->line.answers;
    }
    // Waited for without the lock: a writer on the other thread goes on.
    if (answers != nullptr) answers->Wait();
    if (!WriteReady(outbox, said)) return false;
  }
}

int64_t EchoQueue::DueMs() {
  MutexLock hold(lock_);
  if (entries_.empty()) return -1;
  const PendingEcho* echo = entries_.front().echo.get();
  const auto now = OfferAnswers::Clock::now();
  // A line not settled yet still has its answers to come, and their deadline.
  if (echo == nullptr || echo->Settled(now)) return 0;
  const auto left = echo->line.answers->Deadline() - now;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // Rounded up: woken before the deadline, the line would not be ready.
  return ms < 0 ? 0 : ms + 1;
}
