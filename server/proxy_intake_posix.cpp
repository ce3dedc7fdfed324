/*
 * Runs one poll loop over the connections whose PROXY header is still coming in, fed by the accept
 * thread through a locked inbox and a pipe. Each turn moves the inbox into the loop's own list,
 * settles passed deadlines, sleeps until a socket, the pipe or the nearest deadline calls, then
 * lets Advance peek at what came and parse it. Advance ends a connection by handover, by a quiet
 * close or through Refuse, each of which lowers the heldCount_ that Intercept raised; the loop
 * then drops the entry. Start must come before Intercept, and Intercept must be over before Stop
 * closes the pipe.
 */
#include "server/proxy_intake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "metrics/metrics.h"
#include "proxy/proxy_header.h"

namespace {

constexpr size_t kThreadStackSize = 256 * 1024;

// On the steady clock, so that setting the system's time neither shortens nor stretches a
// deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// "5 s", "0.5 s".
std::string Seconds(int ms) {
  // Tenths are cut, not rounded: 1250 gives "1.2 s".
  return std::to_string(ms / 1000) + (ms % 1000 == 0 ? "" : "." + std::to_string(ms % 1000 / 100)) +
         " s";
}

// Takes exactly n bytes that a peek has shown are there.
bool Consume(SOCKET s, size_t n) {
  unsigned char scratch[ProxyHeader::kMaxLength];
  while (n > 0) {
    const ssize_t got = recv(s, scratch, n, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // The peek saw these bytes, so an end of stream or an empty socket here is a failure, not a
    // reason to wait.
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

ProxyIntake::ProxyIntake(std::string prefix, Handover handover, int deadlineMs)
    : prefix_(std::move(prefix)), handover_(handover), deadlineMs_(deadlineMs) {}

ProxyIntake::~ProxyIntake() { Stop(); }

bool ProxyIntake::Start(const AddressRanges& trusted, std::string* error) {
  if (trusted.empty()) return true;
  // Copied before the thread starts, so later reads of it need no lock.
  trusted_ = trusted;
  if (!inboxLock_.Create()) {
    *error = "no lock for the PROXY header intake";
    return false;
  }
  int wake[2];
  // Non-blocking at both ends: Wake cannot hold up the accept thread on a full pipe, and the
  // loop's draining read ends once the pipe is empty.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("no pipe for the PROXY header intake: ") + std::strerror(errno);
    return false;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  if (!thread_.Start(Run, this, false, kThreadStackSize)) {
    *error = std::string("no thread for the PROXY header intake: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ProxyIntake::Intercept(SOCKET socket, in_addr peer) {
  // The address comes in network byte order, while the ranges are asked in host order.
  if (!thread_.started() || !trusted_.Contains(ntohl(peer.s_addr))) return false;
  // fetch_add returns the count before this connection: 1023 lets it in as the 1024th, 1024 turns
  // it away and the addition is taken back.
  if (heldCount_.fetch_add(1) >= kMaxHeld) {
    heldCount_.fetch_sub(1);
    const int64_t now = NowMs();
    if (now - lastFullReportMs_ >= 1000) {
      lastFullReportMs_ = now;
      std::fprintf(stderr,
                   "%s%zu connections from load balancers are still sending their PROXY header; "
                   "closing new ones\n",
                   prefix_.c_str(), kMaxHeld);
    }
    closesocket(socket);
    return true;
  }
  {
    MutexLock hold(inboxLock_);
    // The deadline runs from here, so time spent in the inbox counts. The entry is queued before
    // Wake, so a woken thread finds it.
    inbox_.push_back(Held{socket, peer, NowMs() + deadlineMs_, std::string()});
  }
  Wake();
  return true;
}

void ProxyIntake::Stop() {
  if (!thread_.started()) return;
  {
    MutexLock hold(inboxLock_);
    // A second call, such as the destructor's after an explicit Stop, ends here and does not close
    // the pipe twice.
    if (stopping_) return;
    stopping_ = true;
  }
  Wake();
  // The thread polls and drains the pipe until it ends, so the pipe is closed only after this
  // wait.
  thread_.Wait();
  close(wakeRead_);
  close(wakeWrite_);
}

void ProxyIntake::Wake() {
  const char byte = 1;
  // A full pipe wakes the thread as well as one more byte would.
  const ssize_t ignored = write(wakeWrite_, &byte, 1);
  (void)ignored;
}

DWORD WINAPI ProxyIntake::Run(LPVOID self) {
  static_cast<ProxyIntake*>(self)->Loop();
  return 0;
}

void ProxyIntake::Loop() {
  std::vector<pollfd> waits;
  for (;;) {
    {
      MutexLock hold(inboxLock_);
      if (stopping_) break;
      for (Held& arrived : inbox_) held_.push_back(std::move(arrived));
      inbox_.clear();
    }
    const int64_t now = NowMs();
    int64_t nextDeadline = -1;
    for (size_t i = 0; i < held_.size();) {
      // Entries out of time are settled before the sleep. A removed one is replaced by the last,
      // and i stays put so that the one moved in is examined too.
      if (held_[i].deadlineMs <= now) {
        // Its header may have come in time while this thread was busy
        // handing others on (each hand-over starts a connection): bytes
        // already there are read, not refused.
        if (Advance(held_[i])) {
          held_[i] = std::move(held_.back());
          held_.pop_back();
          continue;
        }
        // Counted with the log-ins that never came: a stranger out of time.
        metrics::StrangerClosed(metrics::StrangerClose::kTimeout);
        Refuse(held_[i], "no whole PROXY header within " + Seconds(deadlineMs_));
        held_[i] = std::move(held_.back());
        held_.pop_back();
        continue;
      }
      if (nextDeadline < 0 || held_[i].deadlineMs < nextDeadline)
        nextDeadline = held_[i].deadlineMs;
      ++i;
    }

    // The pipe takes slot 0, so held_[i] belongs to waits[i + 1].
    waits.assign(1, pollfd{wakeRead_, POLLIN, 0});
    for (const Held& held : held_) waits.push_back(pollfd{held.socket, POLLIN, 0});
    // Every deadline left is later than now, so the timeout is above zero; with nothing held it is
    // -1, and only the pipe ends the sleep.
    const int timeout = nextDeadline < 0 ? -1 : static_cast<int>(nextDeadline - now);
    if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "%sPROXY header intake: poll() failed: %s\n", prefix_.c_str(),
                   std::strerror(errno));
      continue;
    }
    if (waits[0].revents != 0) {
      char drained[64];
      // Emptied before the next turn reads the inbox: a socket queued after this leaves a new
      // byte, and the next poll returns at once.
      while (read(wakeRead_, drained, sizeof drained) > 0) {
      }
    }
    // Walk from the end, so that removing one leaves the rest in step with
    // their waits.
    for (size_t i = held_.size(); i-- > 0;) {
      // With three held, removing index 1 moves index 2 there, already examined; index 0 still
      // matches waits[1].
      if (waits[i + 1].revents == 0 || !Advance(held_[i])) continue;
      held_[i] = std::move(held_.back());
      held_.pop_back();
    }
  }
  for (Held& held : held_) closesocket(held.socket);
  held_.clear();
  MutexLock hold(inboxLock_);
  for (Held& held : inbox_) closesocket(held.socket);
  inbox_.clear();
}

bool ProxyIntake::Advance(Held& held) {
  unsigned char bytes[ProxyHeader::kMaxLength];
  const size_t have = held.consumed.size();
  // The parser gets the header from its first byte: what earlier calls consumed, then what is
  // peeked now.
  std::memcpy(bytes, held.consumed.data(), have);
  const ssize_t got = recv(held.socket, bytes + have, sizeof bytes - have, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read yet; the entry stays until more comes or its deadline passes.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (have == 0 && (got == 0 || (got < 0 && errno == ECONNRESET))) {
    // Closed before a byte: a balancer's health check that only connects.
    closesocket(held.socket);
    heldCount_.fetch_sub(1);
    return true;
  }
  if (got < 0) {
    Refuse(held, std::strerror(errno));
    return true;
  }
  if (got == 0) {
    Refuse(held, "closed in the middle of its PROXY header");
    return true;
  }
  const ProxyHeader::Result result = ProxyHeader::Parse(bytes, have + static_cast<size_t>(got));
  switch (result.status) {
    case ProxyHeader::Status::kInvalid:
      Refuse(held, result.problem);
      return true;
    case ProxyHeader::Status::kIncomplete:
      // Every byte seen belongs to the header: take them, and wait for more.
      if (!Consume(held.socket, static_cast<size_t>(got))) {
        Refuse(held, "its PROXY header could not be read");
        return true;
      }
      held.consumed.append(reinterpret_cast<const char*>(bytes + have), static_cast<size_t>(got));
      return false;
    case ProxyHeader::Status::kComplete:
      break;
  }
  // Only the part not yet consumed is taken: for a 28-byte header with 16 bytes consumed earlier,
  // 12 more, even if the peek saw further.
  if (!Consume(held.socket, result.length - have)) {
    Refuse(held, "its PROXY header could not be read");
    return true;
  }
  // A header that names no client leaves the load balancer's own address.
  in_addr client = held.proxy;
  if (result.hasClient) client.s_addr = htonl(result.clientAddress);
  // Lowered before the handover, so that the place is free while the handover runs.
  heldCount_.fetch_sub(1);
  handover_(held.socket, client);
  return true;
}

// Closes the socket but leaves the entry, which the caller must remove. Of three refusals within a
// second the first is printed and two are counted; the next line printed adds "(and 2 more since
// the last line)".
void ProxyIntake::Refuse(Held& held, const std::string& reason) {
  closesocket(held.socket);
  heldCount_.fetch_sub(1);
  const int64_t now = NowMs();
  if (now - lastReportMs_ < 1000) {
    ++unreported_;
    return;
  }
  lastReportMs_ = now;
  const std::string more =
      unreported_ == 0 ? "" : " (and " + std::to_string(unreported_) + " more since the last line)";
  unreported_ = 0;
  std::fprintf(stderr, "%sconnection from load balancer %s closed: %s%s\n", prefix_.c_str(),
               AddressText(held.proxy).c_str(), reason.c_str(), more.c_str());
}
