#include "session/outbox.h"

#include "platform/socket_send.h"

namespace {

bool Write(SOCKET s, const Message& message) {
  return SendWhole(s, reinterpret_cast<const char*>(message.GetBytes()), message.GetWireLength());
}

}  // namespace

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
    if (closed_ || !queue_.empty() || !rest_.empty()) {
      result = PushLocked(message);
    } else {
      const char* bytes = reinterpret_cast<const char*>(message.GetBytes());
      const int length = message.GetWireLength();
      const int written = SendWithoutWaiting(socket_, bytes, length);
      if (written == 0) {
        result = PushLocked(message);  // no room now: the processing thread waits for it
      } else if (written > 0 && written < length) {
        rest_.assign(bytes + written, static_cast<size_t>(length - written));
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

bool Outbox::PushLocked(const Message& message) {
  if (closed_ || static_cast<int>(queue_.size()) >= kCapacity) return false;
  queue_.push_back(message);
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
  out = queue_.front();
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
    if (closed_ || !presence_.insert(id).second) return;
  }
  wake_->Set();
}

std::vector<std::string> Outbox::TakePresence() {
  MutexLock hold(lock_);
  std::vector<std::string> ids(presence_.begin(), presence_.end());
  presence_.clear();
  return ids;
}

void Outbox::Close() {
  MutexLock hold(lock_);
  closed_ = true;
}

void Outbox::WriteWaiting(const Message* reply) {
  MutexLock send(sendLock_);
  WriteWaitingThen(reply == nullptr ? nullptr : reinterpret_cast<const char*>(reply->GetBytes()),
                   reply == nullptr ? 0 : reply->GetWireLength());
}

void Outbox::WriteWaiting(const std::vector<Message>& messages) {
  std::string block;
  for (const Message& message : messages)
    block.append(reinterpret_cast<const char*>(message.GetBytes()),
                 static_cast<size_t>(message.GetWireLength()));
  MutexLock send(sendLock_);
  WriteWaitingThen(block.data(), static_cast<int>(block.size()));
}

void Outbox::WriteWaitingThen(const char* bytes, int n) {
  std::string rest;
  size_t waiting;
  {
    MutexLock hold(lock_);
    rest.swap(rest_);
    waiting = queue_.size();
  }
  if (!rest.empty()) SendWhole(socket_, rest.data(), static_cast<int>(rest.size()));
  // Only what waited when this call began goes before the reply: talk that
  // keeps coming meanwhile waits for the next call (its wake is set), so a
  // steady stream of it never holds the reply back.
  Message talk;
  for (; waiting > 0 && Pop(talk); --waiting) Write(socket_, talk);
  if (n > 0) SendWhole(socket_, bytes, n);
}

void Outbox::WaitForSenders() { MutexLock wait(sendLock_); }
