#include "session/outbox.h"

#include <atomic>
#include <chrono>

#include "platform/socket_queue.h"
#include "platform/socket_send.h"
#include "platform/socket_wait.h"

namespace {

std::atomic<int> sendTimeoutSeconds{0};

// The longest single wait for room before the age is looked at again.
constexpr int64_t kWriteWaitSliceMs = 250;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t TimeoutMs() { return int64_t{sendTimeoutSeconds.load(std::memory_order_relaxed)} * 1000; }

}  // namespace

void Outbox::SetSendTimeout(int seconds) { sendTimeoutSeconds.store(seconds < 0 ? 0 : seconds); }

int Outbox::SendTimeout() { return sendTimeoutSeconds.load(); }

// The send turn (sendLock_) is taken in OfferUnderLock and given back in
// WriteOffered: the analysis, which follows one function at a time, is off
// for the two (see the header).
Outbox::Offer Outbox::OfferUnderLock(const Message& message) {
  if (socket_ != INVALID_SOCKET && sendLock_.TryAcquire()) return Offer::kWriteNow;
  // No socket, or someone is writing on it: the message waits its turn.
  return Push(message) ? Offer::kTaken : Offer::kRefused;
}

Outbox::Offer Outbox::WriteOffered(const Message& message) {
  bool result;
  {
    MutexLock hold(lock_);
    const int64_t now = NowMs();
    // With the send turn held nothing is being written: the socket's count
    // of what it holds matches what was recorded.
    if (behind_ || CheckAgeLocked(now, true)) {
      result = false;
    } else if (closed_) {
      result = PushLocked(message);  // refused
    } else if (const int drained = DrainWithoutWaitingLocked(now); drained <= 0) {
      // The socket is full behind what waited (the message waits its
      // turn), or it failed (a failed socket reached nobody).
      result = drained == 0 && PushLocked(message);
    } else {
      const char* bytes = reinterpret_cast<const char*>(message.GetBytes());
      const int length = message.GetWireLength();
      const int written = SendWithoutWaiting(socket_, bytes, length);
      if (written > 0) age_.Wrote(written, now);
      if (written == 0) {
        result = PushLocked(message);  // no room now: the processing thread waits for it
      } else if (written > 0 && written < length) {
        rest_.assign(bytes + written, static_cast<size_t>(length - written));
        restMs_ = now;
        wake_->Set();
        result = true;
      } else {
        result = written == length;  // a failed socket reached nobody
      }
    }
  }
  sendLock_.Release();
  return result ? Offer::kTaken : Offer::kRefused;
}

int Outbox::DrainWithoutWaitingLocked(int64_t nowMs) {
  while (!rest_.empty()) {
    const int written = SendWithoutWaiting(socket_, rest_.data(), static_cast<int>(rest_.size()));
    if (written <= 0) return written < 0 ? -1 : 0;
    age_.Wrote(written, nowMs);
    rest_.erase(0, static_cast<size_t>(written));
  }
  while (!queue_.empty()) {
    const Message& waiting = queue_.front().message;
    const char* bytes = reinterpret_cast<const char*>(waiting.GetBytes());
    const int length = waiting.GetWireLength();
    const int written = SendWithoutWaiting(socket_, bytes, length);
    if (written <= 0) return written < 0 ? -1 : 0;
    age_.Wrote(written, nowMs);
    if (written < length) {
      // Torn records are never left: the rest goes first, by the next
      // holder of the send turn.
      rest_.assign(bytes + written, static_cast<size_t>(length - written));
      restMs_ = queue_.front().ms;
      queue_.pop_front();
      return 0;
    }
    queue_.pop_front();
  }
  return 1;
}

int64_t Outbox::OldestQueuedLocked() const {
  if (!rest_.empty()) return restMs_;
  return queue_.empty() ? -1 : queue_.front().ms;
}

bool Outbox::CheckAgeLocked(int64_t nowMs, bool atSocket) {
  const int64_t timeout = TimeoutMs();
  if (timeout == 0 || behind_) return behind_;
  // Every byte in the socket was written at or after the oldest write
  // kept, and nothing queued here is older than the oldest queued: while
  // both times are younger than the timeout, nothing can be too old,
  // whatever the socket would say, so it is not asked (a system call saved
  // on every write). It is asked now and then all the same, so that the
  // writes it has passed on are dropped.
  const int64_t recorded = age_.OldestRecorded();
  const int64_t queued = OldestQueuedLocked();
  const bool mayBeTooOld =
      (recorded >= 0 && nowMs - recorded >= timeout) || (queued >= 0 && nowMs - queued >= timeout);
  if (!mayBeTooOld && !(atSocket && age_.WantsPruning())) return false;
  int64_t oldest = -1;
  if (atSocket && socket_ != INVALID_SOCKET)
    oldest = age_.OldestOnTheWay(UnacknowledgedBytes(socket_));
  // What waits here is younger than what the socket holds, but counts alone
  // where the system cannot tell the socket's part.
  if (oldest < 0) oldest = queued;
  if (oldest >= 0 && nowMs - oldest >= timeout) {
    behind_ = true;
    queue_.clear();
    rest_.clear();
    presence_.clear();
    wake_->Set();  // the processing thread ends the connection
  }
  return behind_;
}

bool Outbox::PushLocked(const Message& message) {
  if (closed_ || behind_ || static_cast<int>(queue_.size()) >= kCapacity) return false;
  const int64_t now = NowMs();
  if (CheckAgeLocked(now, false)) return false;
  queue_.push_back(Queued{message, now});
  wake_->Set();
  return true;
}

bool Outbox::Push(const Message& message) {
  MutexLock hold(lock_);
  return PushLocked(message);
}

bool Outbox::Pop(Message& out) {
  MutexLock hold(lock_);
  if (queue_.empty()) return false;
  out = queue_.front().message;
  queue_.pop_front();
  return true;
}

bool Outbox::HasWaiting() {
  MutexLock hold(lock_);
  return !queue_.empty() || !rest_.empty() || !presence_.empty();
}

void Outbox::NotePresence(const std::string& id) {
  {
    MutexLock hold(lock_);
    if (closed_ || behind_ || !presence_.insert(id).second) return;
  }
  wake_->Set();
}

std::vector<std::string> Outbox::TakePresence() {
  MutexLock hold(lock_);
  std::vector<std::string> ids(presence_.begin(), presence_.end());
  presence_.clear();
  return ids;
}

bool Outbox::FellBehind() {
  MutexLock hold(lock_);
  return behind_;
}

int64_t Outbox::NextCheckMs(int64_t nowMs) {
  const int64_t timeout = TimeoutMs();
  if (timeout == 0) return -1;
  MutexLock hold(lock_);
  if (behind_) return 0;
  int64_t oldest = age_.OldestRecorded();
  const int64_t queued = OldestQueuedLocked();
  if (oldest < 0 || (queued >= 0 && queued < oldest)) oldest = queued;
  if (oldest < 0) return -1;
  const int64_t left = oldest + timeout - nowMs;
  return left > 0 ? left : 0;
}

void Outbox::Close() {
  MutexLock hold(lock_);
  closed_ = true;
}

bool Outbox::WriteAll(const char* bytes, int length) {
  while (length > 0) {
    const int written = SendWithoutWaiting(socket_, bytes, length);
    if (written < 0) return false;  // the peer has gone
    const int64_t now = NowMs();
    int64_t wait = kWriteWaitSliceMs;
    {
      MutexLock hold(lock_);
      if (written > 0) {
        age_.Wrote(written, now);
        bytes += written;
        length -= written;
        if (length == 0) return true;
      }
      if (CheckAgeLocked(now, true)) return false;
      // No room: wait for some, but never past the moment the oldest byte
      // would be too old, and never long without looking again.
      const int64_t timeout = TimeoutMs();
      if (timeout > 0) {
        int64_t oldest = age_.OldestRecorded();
        if (oldest < 0) oldest = now;
        const int64_t left = oldest + timeout - now;
        if (left < wait) wait = left > 0 ? left : 0;
      }
    }
    if (WaitForWritable(socket_, wait) < 0) return false;
  }
  return true;
}

bool Outbox::WriteWaiting(const Message* reply) {
  MutexLock send(sendLock_);
  return WriteWaitingThen(
      reply == nullptr ? nullptr : reinterpret_cast<const char*>(reply->GetBytes()),
      reply == nullptr ? 0 : reply->GetWireLength());
}

bool Outbox::WriteWaiting(const std::vector<Message>& messages, bool* whole) {
  std::string block;
  for (const Message& message : messages)
    block.append(reinterpret_cast<const char*>(message.GetBytes()),
                 static_cast<size_t>(message.GetWireLength()));
  MutexLock send(sendLock_);
  return WriteWaitingThen(block.data(), static_cast<int>(block.size()), whole);
}

bool Outbox::WriteWaitingThen(const char* bytes, int n, bool* whole) {
  if (whole != nullptr) *whole = false;
  std::string rest;
  size_t waiting;
  {
    MutexLock hold(lock_);
    // Also the processing thread's look when the oldest byte is due.
    if (CheckAgeLocked(NowMs(), true)) return false;
    rest.swap(rest_);
    waiting = queue_.size();
  }
  // A failed socket takes nothing more, and its connection ends by its
  // receive side: what waits is written to it all the same, as it fails
  // at once. Falling behind ends the writing here.
  if (!rest.empty() && !WriteAll(rest.data(), static_cast<int>(rest.size())) && FellBehind())
    return false;
  // Only what waited when this call began goes before the reply: talk that
  // keeps coming meanwhile waits for the next call (its wake is set), so a
  // steady stream of it never holds the reply back.
  Message talk;
  for (; waiting > 0 && Pop(talk); --waiting) {
    if (!WriteAll(reinterpret_cast<const char*>(talk.GetBytes()), talk.GetWireLength()) &&
        FellBehind())
      return false;
  }
  const bool wrote = n == 0 || WriteAll(bytes, n);
  if (whole != nullptr) *whole = wrote;
  return wrote || !FellBehind();
}

void Outbox::WaitForSenders() { MutexLock wait(sendLock_); }
