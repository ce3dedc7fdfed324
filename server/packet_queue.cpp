#include "server/packet_queue.h"

#include <chrono>

bool PacketQueue::Create() {
  if (!room_.Create(true, false)) return false;
  MutexLock hold(lock_);
  buffer_ = new PacketBuffer;
  return true;
}

bool PacketQueue::Put(const RawPacket& packet) {
  lock_.Acquire();
  // A full queue holds the client back through TCP until the processing
  // thread has taken packets, or has stopped taking.
  while (!stopped_ && buffer_ != nullptr && buffer_->Size() >= kBound) {
    room_.Reset();
    lock_.Release();
    room_.Wait();
    lock_.Acquire();
  }
  const bool queued = !stopped_ && buffer_ != nullptr;
  if (queued) buffer_->Push(packet);
  lock_.Release();
  if (queued) wake_.Set();
  return queued;
}

PacketQueue::Work PacketQueue::Take(Outbox& outbox, EchoQueue& echoes, RawPacket& out, bool wait) {
  for (;;) {
    {
      MutexLock hold(lock_);
      // The wake is reset before anything is looked at: whatever comes after
      // the look sets it again, so nothing is missed.
      wake_.Reset();
      idle_ = false;
      if (buffer_ == nullptr) return Work::kGone;
      if (stopHandedOver_) return Work::kStop;
      if (buffer_->Pop(out)) {
        if (buffer_->Size() == kBound - 1) room_.Set();  // it was full
        return Work::kPacket;
      }
      if (outbox.HasWaiting()) {
        idle_ = wait;  // talk to write between waits leaves it idle
        return Work::kTalk;
      }
      if (echoes.DueMs() == 0) {
        idle_ = wait;  // as talk: the receive thread may run a line meanwhile
        return Work::kEchoes;
      }
      idle_ = wait;
    }
    if (!wait) return Work::kNothingYet;
    // Bytes on their way to the peer are looked at again when the oldest
    // of them would be too old, and a held-back reply when its line's wait
    // is over: the wait then ends as if talk waited, and the write finds
    // the connection behind, the reply ready, or nothing to do.
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    int64_t dueMs = outbox.NextCheckMs(nowMs);
    const int64_t echoDueMs = echoes.DueMs();
    if (echoDueMs >= 0 && (dueMs < 0 || echoDueMs < dueMs)) dueMs = echoDueMs;
    if (dueMs < 0) {
      wake_.Wait();
    } else if (!wake_.WaitFor(
                   static_cast<DWORD>(dueMs < kLongestWaitMs ? dueMs : kLongestWaitMs))) {
      return Work::kTalk;
    }
  }
}

void PacketQueue::StopTaking() {
  MutexLock hold(lock_);
  stopped_ = true;
  room_.Set();
}

bool PacketQueue::TryRunHere() {
  MutexLock hold(lock_);
  return idle_ && !stopped_ && !stopHandedOver_ && buffer_ != nullptr && buffer_->Size() == 0;
}

void PacketQueue::HandOverStop() {
  {
    MutexLock hold(lock_);
    stopHandedOver_ = true;
  }
  wake_.Set();
}
