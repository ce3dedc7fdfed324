// The counters, gauges and histograms behind the hooks of metrics.h, and
// the /metrics endpoint that shows them. Two twins: exposition_prometheus.cpp
// (prometheus-cpp, kept private to this folder) and exposition_none.cpp (a
// build without it: nothing is counted, Serve fails).
//
// Each value is named by an enum; labels by a small index into the label
// values its family has. Any thread may call Add and Observe.
#pragma once

#include <functional>
#include <string>

namespace exposition {

enum class Value {
  kSeatsInUse,
  kSeatLimit,
  kConnections,  // label: waiting, pending_login, logged_in
  kLogins,       // label: ok, refused, throttled
  kRequests,     // label: auth, friend_list, add_friend, delete_friend, chat, other
  kLinesRelayed,
  kRecipients,       // label: reached, not_reached
  kStrangersClosed,  // label: timeout, per_address, handshake, evicted
  kTlsHandshakes,    // label: ok, failed
  kStruckOut,
  kDatabaseUp,
  kDatabaseReconnects,
  kClusterNodes,
  kNatsConnected,
};
enum class Histogram { kRelaySeconds, kStatementSeconds };

bool Available();
bool Serve(const std::string& bind, int port, std::string* error);
// Runs before each scrape is collected.
void SetScrapeHook(std::function<void()> hook);
void Add(Value value, double delta, int label = 0);
void Set(Value value, double to, int label = 0);
void Observe(Histogram histogram, double seconds);

}  // namespace exposition
