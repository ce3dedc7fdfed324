/*
 * Translates what happens in the server into metric updates and, for some events, a line through
 * eventLog. Most hooks pass straight on to the exposition with a label index and keep nothing
 * themselves. Database statements are the exception: they share a small up-or-down state under
 * databaseMutex, so only a change is reported. Cluster state is not pushed by a hook but fetched
 * by a probe at each scrape.
 */
#include "metrics/metrics.h"

#include <mutex>

#include "metrics/event_log.h"
#include "metrics/exposition.h"
#include "protocol/command_codes.h"

namespace metrics {

namespace {

using exposition::Value;

// The values are indexes into the "state" labels of kConnections, so their order must match the
// list registered there.
enum ConnectionLabel { kWaiting, kPendingLogin, kLoggedIn };

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

double SecondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Whether the database is up, and since when it is not: taken alone, held
// only to decide whether this statement changes that.
std::mutex databaseMutex;
// Starts as up, so a first statement that runs reports nothing, while a first one that finds the
// connection lost does.
bool databaseDown = false;   // under databaseMutex
// Meaningful only while databaseDown is true.
int64_t databaseLostMs = 0;  // under databaseMutex

std::function<ClusterState()>* clusterProbe = nullptr;  // set once at start-up

// Commands not listed share one label, so arbitrary numbers from clients cannot create new time
// series. Command 0 counts as chat.
int RequestLabel(uint32_t command) {
  switch (command) {
    case REQ_AUTH:
      return 0;
    case REQ_INFO:
      return 1;
    case REQ_ADD:
      return 2;
    case REQ_DELETE:
      return 3;
    case REQ_CHAT:
    case 0:
      return 4;
    default:
      return 5;
  }
}

}  // namespace

bool Available() { return exposition::Available(); }

bool Serve(const std::string& bind, int port, std::string* error) {
  // DatabaseStatement sets this gauge only on a change, so without a starting value it would read
  // 0 until the database had been lost and come back.
  exposition::Set(Value::kDatabaseUp, 1);
  return exposition::Serve(bind, port, error);
}

void SetClusterProbe(std::function<ClusterState()> probe) {
  // Allocated and never freed, so a scrape during process exit can still call it.
  clusterProbe = new std::function<ClusterState()>(std::move(probe));
  exposition::SetScrapeHook([] {
    const ClusterState state = (*clusterProbe)();
    exposition::Set(Value::kClusterNodes, state.nodesKnown);
    exposition::Set(Value::kNatsConnected, state.natsConnected ? 1 : 0);
  });
}

void SetSeatLimit(int seats) { exposition::Set(Value::kSeatLimit, seats); }

void ConnectionOpened(bool seated, int seats) {
  if (seated) {
    exposition::Add(Value::kConnections, 1, kPendingLogin);
  } else {
    exposition::Add(Value::kConnections, 1, kWaiting);
    eventLog.SeatsFull(seats, NowMs());
  }
}

// A seat is a logged-in member's: a connection before its log-in holds a
// place of its own (max_pending), not a seat.
void ConnectionLoggedIn() {
  exposition::Add(Value::kSeatsInUse, 1);
  exposition::Add(Value::kConnections, -1, kPendingLogin);
  exposition::Add(Value::kConnections, 1, kLoggedIn);
}

// The flags must describe the state the connection last reached, so that each gauge raised is
// lowered again. Opened with a seat and logged in, it has gone through pending_login to logged_in;
// closing it with both flags true returns logged_in and the seats in use to where they were.
void ConnectionClosed(bool seated, bool loggedIn) {
  if (loggedIn) exposition::Add(Value::kSeatsInUse, -1);
  exposition::Add(Value::kConnections, -1,
                  !seated    ? kWaiting
                  : loggedIn ? kLoggedIn
                             : kPendingLogin);
}

void StrangerClosed(StrangerClose cause) {
  exposition::Add(Value::kStrangersClosed, 1, static_cast<int>(cause));
}

void PendingEvicted(uint32_t address) {
  StrangerClosed(StrangerClose::kEvicted);
  eventLog.Evicted(address, NowMs());
}

void FellBehind(uint32_t address, const std::string& id, int timeoutSeconds) {
  eventLog.FellBehind(address, id, timeoutSeconds, NowMs());
}

void TlsHandshake(bool ok) {
  exposition::Add(Value::kTlsHandshakes, 1, ok ? 0 : 1);
  if (!ok) StrangerClosed(StrangerClose::kHandshake);
}

void LoginCounted(Login result) { exposition::Add(Value::kLogins, 1, static_cast<int>(result)); }

// Every refusal is counted; only the line in the event log is rate-limited.
void LoginThrottled(uint32_t address) {
  LoginCounted(Login::kThrottled);
  eventLog.LoginThrottled(address, NowMs());
}

void RequestCounted(uint32_t command) {
  exposition::Add(Value::kRequests, 1, RequestLabel(command));
}

void ChatRelayed(int recipients, int unreached, Clock::time_point started) {
  exposition::Observe(exposition::Histogram::kRelaySeconds, SecondsSince(started));
  exposition::Add(Value::kLinesRelayed, 1);
  // Of 5 recipients with 2 unreached, 3 are added to "reached" here and 2 to "not_reached" below.
  exposition::Add(Value::kRecipients, recipients - unreached, 0);
  exposition::Add(Value::kRecipients, unreached, 1);
}

void StruckOut(uint32_t address, const std::string& id) {
  exposition::Add(Value::kStruckOut, 1);
  eventLog.StruckOut(address, id, NowMs());
}

// Of several statements in a row that find the connection lost, the first changes the state and
// reports it, and the rest return early. kFailed counts as up, like kOk, because the server did
// answer; it can therefore also end an outage.
void DatabaseStatement(Clock::time_point started, Statement result, const std::string& error) {
  // Observed before the early return below, so every statement is timed whether or not the state
  // changes.
  exposition::Observe(exposition::Histogram::kStatementSeconds, SecondsSince(started));
  const bool lost = result == Statement::kConnectionLost;
  int64_t awayMs = 0;
  {
    std::lock_guard<std::mutex> hold(databaseMutex);
    if (lost == databaseDown) return;
    databaseDown = lost;
    if (lost)
      databaseLostMs = NowMs();
    else
      awayMs = NowMs() - databaseLostMs;
  }
  // Only the thread that changed the state gets here. The mutex is already released, so a slow
  // write of the event does not hold up other threads' statements.
  exposition::Set(Value::kDatabaseUp, lost ? 0 : 1);
  if (lost) {
    eventLog.DatabaseLost(error);
  } else {
    exposition::Add(Value::kDatabaseReconnects, 1);
    eventLog.DatabaseBack(awayMs);
  }
}

bool DatabaseUp() {
  std::lock_guard<std::mutex> hold(databaseMutex);
  return !databaseDown;
}

}  // namespace metrics
