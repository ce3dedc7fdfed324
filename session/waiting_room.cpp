/*
 * Decides whether a new connection starts, waits or is closed, and later starts or closes those
 * that wait. Enter asks the limiter for a place and otherwise queues the guest; Release frees a
 * place and moves guests that can now be admitted from waiting_ to seated_. Both set wake_, on
 * which the thread in Run sleeps between calls of Step, which empties seated_ and drops expired
 * guests.
 */
#include "session/waiting_room.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

namespace {

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WaitingRoom::WaitingRoom(PendingLimiter& places, std::string prefix, std::string what)
    : places_(places), prefix_(std::move(prefix)), what_(std::move(what)) {}

bool WaitingRoom::Create() { return lock_.Create() && wake_.Create(false, false); }

void WaitingRoom::SetBounds(int perAddress, int total) {
  MutexLock hold(lock_);
  perAddress_ = perAddress;
  total_ = total;
}

bool WaitingRoom::StartThread() { return thread_.Start(Run, this, false); }

WaitingRoom::Arrival WaitingRoom::Enter(SOCKET socket, in_addr peer, int64_t nowMs,
                                        int64_t deadlineMs, Start start) {
  bool report = false;
  bool pastAddressBound = false;
  {
    MutexLock hold(lock_);
    const auto from = waitingFrom_.find(peer.s_addr);
    const int waitingFrom = from == waitingFrom_.end() ? 0 : from->second;
    // Behind the address's own waiting connections, however many places
    // there are: they came first. (Places that free go to waiting guests at
    // once, so a place free now means no guest of another address can
    // take it.)
    bool ignored;
    if (waitingFrom == 0 && places_.TryAdmit(peer.s_addr, nowMs, &ignored)) return Arrival::kStart;
    // With a bound of 64, an address with 63 waiting may add one more, and the next is closed; a
    // bound of 0 lets nobody wait.
    if (waitingFrom < perAddress_ && static_cast<int>(waiting_.size()) < total_) {
      waiting_.push_back(Guest{socket, peer, nowMs, deadlineMs, start});
      ++waitingFrom_[peer.s_addr];
      wake_.Set();  // its deadline may be the nearest
      return Arrival::kWaiting;
    }
    pastAddressBound = waitingFrom >= perAddress_;
    if (nowMs - lastReportMs_ >= 1000) {
      lastReportMs_ = nowMs;
      report = true;
    }
  }
  closesocket(socket);
  if (report) {
    std::fprintf(stderr, "%s%s has too many %s; closing new ones\n", prefix_.c_str(),
                 AddressText(peer).c_str(),
                 pastAddressBound ? what_.c_str() : (what_ + " in all").c_str());
  }
  return Arrival::kClosed;
}

// Invalidates guest, so callers copy what they need and step past it first. An address's count is
// erased at zero, so the map holds only addresses with someone waiting.
void WaitingRoom::RemoveLocked(GuestList::iterator guest) {
  const auto from = waitingFrom_.find(guest->peer.s_addr);
  if (from != waitingFrom_.end() && --from->second <= 0) waitingFrom_.erase(from);
  waiting_.erase(guest);
}

void WaitingRoom::SeatWaitingLocked() {
  for (auto guest = waiting_.begin(); guest != waiting_.end();) {
    bool ignored;
    // A refusal doesn't end the scan: a later guest from another address may still be admitted.
    if (!places_.TryAdmit(guest->peer.s_addr, guest->arrivedMs, &ignored)) {
      ++guest;
      continue;
    }
    // From here the guest holds a place and its deadline no longer counts, as Step checks
    // deadlines in waiting_ only.
    seated_.push_back(*guest);
    const auto next = std::next(guest);
    RemoveLocked(guest);
    guest = next;
  }
}

void WaitingRoom::Release(uint32_t address) {
  MutexLock hold(lock_);
  // Done under lock_, so no Enter can take the freed place before the waiting guests are offered
  // it.
  places_.Release(address);
  if (waiting_.empty()) return;
  SeatWaitingLocked();
  if (!seated_.empty()) wake_.Set();
}

int64_t WaitingRoom::Step(int64_t nowMs) {
  std::vector<Guest> seated;
  std::vector<SOCKET> expired;
  int64_t next = 0;
  {
    MutexLock hold(lock_);
    seated.swap(seated_);
    for (auto guest = waiting_.begin(); guest != waiting_.end();) {
      // Steps on before the removal below, which frees this list node.
      const auto here = guest++;
      if (here->deadlineMs != 0 && here->deadlineMs <= nowMs) {
        expired.push_back(here->socket);
        RemoveLocked(here);
      } else if (here->deadlineMs != 0 && (next == 0 || here->deadlineMs < next)) {
        next = here->deadlineMs;
      }
    }
  }
  // Runs after lock_ is dropped, so a start function may itself call Release or Enter.
  for (const Guest& guest : seated) guest.start(guest.socket, guest.peer, guest.arrivedMs);
  for (const SOCKET socket : expired) closesocket(socket);
  return next;
}

int WaitingRoom::Waiting() {
  MutexLock hold(lock_);
  return static_cast<int>(waiting_.size());
}

int WaitingRoom::WaitingFrom(uint32_t address) {
  MutexLock hold(lock_);
  const auto from = waitingFrom_.find(address);
  return from == waitingFrom_.end() ? 0 : from->second;
}

DWORD WINAPI WaitingRoom::Run(LPVOID parameter) {
  auto* room = static_cast<WaitingRoom*>(parameter);
  for (;;) {
    const int64_t now = NowMs();
    const int64_t next = room->Step(now);
    // With deadlines at 5200 and 5900 and now at 5000, Step returns 5200 and the wait is 200 ms.
    const DWORD wait = next == 0 ? INFINITE : static_cast<DWORD>(next > now ? next - now : 0);
    // A Set made since Step let go of the lock stays pending in the event, so this returns at once
    // and no seated guest is missed.
    room->wake_.WaitFor(wait);
  }
}
