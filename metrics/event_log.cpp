/*
 * Turns server events into single text lines for the operator and limits how often some kinds are
 * written. A limited event first asks Let or LetCounting, which hold lock_ while they consult a
 * limiter; if it may pass, its text is built and Write hands it to the sink with the lock
 * released. Let simply discards an event it holds back, while LetCounting tallies it and HeldBack
 * adds that tally to the next line of the same kind.
 */
#include "metrics/event_log.h"

#include <cstdio>
#include <utility>

#include "platform/win32.h"

EventLog::EventLog(Sink sink) : sink_(std::move(sink)) { lock_.Create(); }

// Has no limiter of its own: metrics::DatabaseStatement calls it only when the state changes, not
// for every failed statement.
bool EventLog::DatabaseLost(const std::string& error) {
  Write("the database is lost: " + error + "; members' log-ins and friend lists wait for it");
  return true;
}

// The time away is shown in seconds with one decimal: 12340 ms becomes "12.3".
bool EventLog::DatabaseBack(int64_t awayMs) {
  char away[32];
  std::snprintf(away, sizeof away, "%.1f", static_cast<double>(awayMs) / 1000.0);
  Write("the database is back after " + std::string(away) + " s away");
  return true;
}

bool EventLog::SeatsFull(int seats, int64_t nowMs) {
  // The constant key 0 gives the whole server one shared window.
  if (!Let(Limit::kSeatsFull, 0, nowMs)) return false;
  Write("all " + std::to_string(seats) +
        " seats are taken; new connections are closed at their log-in");
  return true;
}

bool EventLog::LoginThrottled(uint32_t address, int64_t nowMs) {
  // Keyed by address, so one noisy address does not silence the line about another.
  if (!Let(Limit::kThrottled, address, nowMs)) return false;
  Write(AddressText(address) +
        " is throttled for failed log-ins; its log-ins are refused for the rest of the minute");
  return true;
}

bool EventLog::StruckOut(uint32_t address, const std::string& id, int64_t nowMs) {
  if (!Let(Limit::kStruckOut, address, nowMs)) return false;
  Write(AddressText(address) + (id.empty() ? " (not logged in)" : " member " + Printable(id)) +
        " is struck out for bad requests; its connection is closed");
  return true;
}

namespace {

// Empty for 0, so a line with nothing held back before it carries no suffix.
std::string HeldBack(int held) {
  return held > 0 ? " (and " + std::to_string(held) + " more since the last line)" : "";
}

}  // namespace

bool EventLog::FellBehind(uint32_t address, const std::string& id, int timeoutSeconds,
                          int64_t nowMs) {
  int held = 0;
  if (!LetCounting(Limit::kFellBehind, nowMs, &held)) return false;
  Write((id.empty() ? "a connection" : "member " + Printable(id)) + " from " +
        AddressText(address) + " did not take its lines within send_timeout (" +
        std::to_string(timeoutSeconds) + " s); closing its connection" + HeldBack(held));
  return true;
}

bool EventLog::Evicted(uint32_t address, int64_t nowMs) {
  int held = 0;
  if (!LetCounting(Limit::kEvicted, nowMs, &held)) return false;
  Write("a connection from " + AddressText(address) +
        " that had not logged in was closed to make room for a newer one (max_pending)" +
        HeldBack(held));
  return true;
}

bool EventLog::KeptLinesDropped(const std::string& id, int count, int limit, int64_t nowMs) {
  int held = 0;
  if (!LetCounting(Limit::kKeptDropped, nowMs, &held)) return false;
  // A count of 1 reads "the oldest line kept", a count of 3 "the oldest 3 lines kept".
  Write("the oldest " + std::string(count == 1 ? "line" : std::to_string(count) + " lines") +
        " kept for member " + Printable(id) + " dropped: " + std::to_string(limit) +
        " kept already (offline_lines)" + HeldBack(held));
  return true;
}

std::string EventLog::Printable(const std::string& id) {
  std::string shown;
  for (const char c : id) {
    // char may be signed; without the cast a byte such as 0xe9 could turn negative and print as
    // more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

// address goes into in_addr unswapped because it is in network byte order already.
std::string EventLog::AddressText(uint32_t address) {
  in_addr a;
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A limit without a branch of its own falls through to struckOut_, so a new one passed here needs
// a branch. The lock covers only the limiter, and the caller writes after it is released.
bool EventLog::Let(Limit limit, uint64_t key, int64_t nowMs) {
  MutexLock hold(lock_);
  RateLimiter& limiter = limit == Limit::kSeatsFull    ? seatsFull_
                         : limit == Limit::kThrottled  ? throttled_
                         : limit == Limit::kFellBehind ? fellBehind_
                         : limit == Limit::kEvicted    ? evicted_
                                                       : struckOut_;
  return limiter.Allow(key, nowMs);
}

bool EventLog::SessionsEnded(const std::string& id, int count) {
  Write(std::to_string(count) + (count == 1 ? " session" : " sessions") + " of member " +
        Printable(id) + " ended by the operator");
  return true;
}

// If one line is written and the next three are refused, the count reaches 3; the next line
// allowed gets *held = 3 and the count starts again from 0. On false *held is left alone.
bool EventLog::LetCounting(Limit limit, int64_t nowMs, int* held) {
  MutexLock hold(lock_);
  RateLimiter& limiter = limit == Limit::kFellBehind    ? fellBehind_
                         : limit == Limit::kKeptDropped ? keptDropped_
                                                        : evicted_;
  int& count = limit == Limit::kFellBehind    ? fellBehindHeld_
               : limit == Limit::kKeptDropped ? keptDroppedHeld_
                                              : evictedHeld_;
  if (!limiter.Allow(0, nowMs)) {
    ++count;
    return false;
  }
  *held = count;
  // Reset under the same lock as the read, so an event held back by another thread is neither lost
  // nor told twice.
  count = 0;
  return true;
}

// Runs without lock_, so several threads may be in the sink at once and a sink has to cope with
// that.
void EventLog::Write(const std::string& event) { sink_("tav-server: " + event + "\n"); }

EventLog& eventLog = *new EventLog([](const std::string& line) {
  // One write call per line, so that lines from many threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
});
