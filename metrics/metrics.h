// What the server counts and tells the operator: the hooks the other layers
// call as things happen, and the Prometheus exposition at /metrics that
// shows the counts (metrics_port, metrics_bind). Hooks that stand for an
// event the operator must hear of (the database lost and back, seats full,
// an address throttled, a member struck out) also write its line through
// eventLog. Every hook counts even while nothing is exposed, at the cost of
// an atomic add; a build without prometheus-cpp (the Windows one) counts
// nothing but still writes the events.
//
// Any thread may call any hook. Serve and SetClusterProbe are called once
// at start-up, before the threads that call hooks exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace metrics {

using Clock = std::chrono::steady_clock;

enum class Login { kOk, kRefused, kThrottled };
// kEvicted: closed to make room for a newer one when every place of the
// connections not logged in yet was taken.
enum class StrangerClose { kTimeout, kPerAddress, kHandshake, kEvicted };
enum class Statement { kOk, kFailed, kConnectionLost };

struct ClusterState {
  int nodesKnown = 0;
  bool natsConnected = false;
};

// False when this build has no exposition (Serve then always fails).
bool Available();
// Serves /metrics on bind:port until the process ends; false with *error.
bool Serve(const std::string& bind, int port, std::string* error);
// Asked for the cluster's state at each scrape.
void SetClusterProbe(std::function<ClusterState()> probe);
void SetSeatLimit(int seats);

// A connection was accepted; seated false when it got no session, every
// seat and place being taken (it is then closed at its log-in), which is also
// reported as seats full. Seats in use count logged-in connections only.
void ConnectionOpened(bool seated, int seats);
void ConnectionLoggedIn();
void ConnectionClosed(bool seated, bool loggedIn);
void StrangerClosed(StrangerClose cause);
// A connection not logged in from address was closed to make room for a
// newer one: counted as a stranger closed (evicted) and reported.
void PendingEvicted(uint32_t address);
// A connection from address (member id, empty when not logged in) was cut
// off for not taking its lines within timeoutSeconds: reported.
void FellBehind(uint32_t address, const std::string& id, int timeoutSeconds);
// A TLS handshake ended; one that failed also closed a stranger's connection.
void TlsHandshake(bool ok);

void LoginCounted(Login result);
// A log-in refused because address failed too often this minute: counted as
// a throttled log-in, and reported once per address per minute.
void LoginThrottled(uint32_t address);
// A request reached the dispatcher; command as the record carries it.
void RequestCounted(uint32_t command);
// A chat line went to recipients, unreached of them not reached; started
// when its relay began.
void ChatRelayed(int recipients, int unreached, Clock::time_point started);
// A connection ran out of strikes; id empty when it had not logged in.
void StruckOut(uint32_t address, const std::string& id);

// A database statement ended. kConnectionLost: the server could not be
// reached (error says why); the first such failure while the database was up
// reports it lost, the next statement that runs reports it back.
void DatabaseStatement(Clock::time_point started, Statement result, const std::string& error);
// False from a statement that lost the database to the next one that ran.
bool DatabaseUp();

}  // namespace metrics
