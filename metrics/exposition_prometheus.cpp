// The exposition with prometheus-cpp: one registry for the process, served
// by its pull exposer (civetweb threads of its own) at /metrics.
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "metrics/exposition.h"

namespace exposition {

namespace {

// Derived from the last enumerator, whose index is 13, which makes 14 slots. A value added after
// kNatsConnected must take its place here, or its index would fall outside the array.
constexpr int kValues = static_cast<int>(Value::kNatsConnected) + 1;

// One value's family: counters or gauges, one per label value (one with no
// label when it has none).
struct Instrument {
  // One of the two vectors is filled for a value, and Add and Set tell a counter from a gauge by
  // which one is not empty. The registry owns what the pointers refer to.
  std::vector<prometheus::Counter*> counters;
  std::vector<prometheus::Gauge*> gauges;
};

// Runs the scrape hook when the exposer collects, before the registry.
class ScrapeHook : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    // An empty std::function throws when called, and no hook is set unless SetScrapeHook ran. The
    // hook only updates gauges that the registry reports, so this collectable returns no families
    // itself.
    if (hook) hook();
    return {};
  }
  std::function<void()> hook;  // set at start-up, before Serve
};

// Registers every metric up front and keeps pointers to them, so that Add, Set and Observe go by
// index without looking up a name. The members below are initialised before the constructor's body
// runs, which is why the body can already fill values.
struct Instruments {
  Instruments() : registry(std::make_shared<prometheus::Registry>()) {
    // The order of label values is a contract with the callers, who pass an index: these follow
    // metrics::Login, so kThrottled, 2, lands on "throttled". Reordering either side alone would
    // count under the wrong label without any error.
    Counter(Value::kLogins, "tav_logins_total", "Log-ins by result", "result",
            {"ok", "refused", "throttled"});
    Counter(Value::kRequests, "tav_requests_total", "Requests by command", "command",
            {"auth", "friend_list", "add_friend", "delete_friend", "chat", "other"});
    Counter(Value::kLinesRelayed, "tav_chat_lines_relayed_total", "Chat lines relayed");
    Counter(Value::kRecipients, "tav_chat_recipients_total",
            "Recipients of chat lines, reached or not", "result", {"reached", "not_reached"});
    // Same order as metrics::StrangerClose, which is cast straight to the index.
    Counter(Value::kStrangersClosed, "tav_stranger_connections_closed_total",
            "Connections not logged in that were closed, by cause", "cause",
            {"timeout", "per_address", "handshake", "evicted"});
    Counter(Value::kTlsHandshakes, "tav_tls_handshakes_total", "TLS handshakes by result", "result",
            {"ok", "failed"});
    Counter(Value::kStruckOut, "tav_struck_out_total",
            "Connections closed for running out of strikes");
    Counter(Value::kDatabaseReconnects, "tav_database_reconnects_total",
            "Times the database came back after it was lost");
    Gauge(Value::kSeatsInUse, "tav_seats_in_use", "Seats taken by logged-in connections");
    Gauge(Value::kSeatLimit, "tav_seats_limit", "Seats there are (max_sessions)");
    // Same order as ConnectionLabel in metrics.cpp.
    Gauge(Value::kConnections, "tav_connections", "Open client connections by state", "state",
          {"waiting", "pending_login", "logged_in"});
    Gauge(Value::kDatabaseUp, "tav_database_up",
          "1 while the database answers, 0 after a statement found it lost");
    Gauge(Value::kClusterNodes, "tav_cluster_nodes_known", "Other cluster nodes known");
    Gauge(Value::kNatsConnected, "tav_nats_connected", "1 while connected to NATS");
    // Taken from the wall clock, since the value counts from the Unix epoch; a steady clock has no
    // such fixed origin.
    const double start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    prometheus::BuildGauge()
        .Name("tav_process_start_time_seconds")
        .Help("Start time of the process since the Unix epoch, in seconds")
        .Register(*registry)
        .Add({})
        .Set(start);
    // Boundaries are upper limits in seconds, from 50 microseconds to 1 second. A relay of 0.0003
    // s first counts in the 0.0005 bucket; one longer than 1 s counts only in the implicit +Inf
    // bucket.
    relay = &prometheus::BuildHistogram()
                 .Name("tav_relay_duration_seconds")
                 .Help("Time from a chat line's relay starting to its last recipient's send")
                 .Register(*registry)
                 .Add({}, prometheus::Histogram::BucketBoundaries{0.00005, 0.0001, 0.00025, 0.0005,
                                                                  0.001, 0.0025, 0.005, 0.01, 0.025,
                                                                  0.05, 0.1, 0.25, 1});
    // Reaches up to 10 seconds, ten times as far as the relay's buckets, so slow statements can
    // still be told apart.
    statement = &prometheus::BuildHistogram()
                     .Name("tav_database_statement_duration_seconds")
                     .Help("Time a database statement took, failed ones included")
                     .Register(*registry)
                     .Add({}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005,
                                                                      0.01, 0.025, 0.05, 0.1, 0.25,
                                                                      0.5, 1, 2.5, 5, 10});
  }

  // Creates the family and its counters, in the order of labels. The position in that list becomes
  // the index that Add takes.
  void Counter(Value value, const char* name, const char* help, const char* label = nullptr,
               std::vector<const char*> labels = {}) {
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(*registry);
    Instrument& instrument = values[static_cast<int>(value)];
    // Without a label the family holds a single counter at index 0, which is the default label of
    // Add.
    if (label == nullptr) instrument.counters.push_back(&family.Add({}));
    // Creating each labelled counter now makes it show as 0 from the first scrape, before its
    // first event.
    for (const char* v : labels) instrument.counters.push_back(&family.Add({{label, v}}));
  }

  // The same as Counter, but fills gauges, which lets Set work on the value.
  void Gauge(Value value, const char* name, const char* help, const char* label = nullptr,
             std::vector<const char*> labels = {}) {
    auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(*registry);
    Instrument& instrument = values[static_cast<int>(value)];
    if (label == nullptr) instrument.gauges.push_back(&family.Add({}));
    for (const char* v : labels) instrument.gauges.push_back(&family.Add({{label, v}}));
  }

  std::shared_ptr<prometheus::Registry> registry;
  // Exists from the start, so a hook can be set before there is an exposer to register it with.
  std::shared_ptr<ScrapeHook> scrapeHook = std::make_shared<ScrapeHook>();
  Instrument values[kValues];
  prometheus::Histogram* relay = nullptr;
  prometheus::Histogram* statement = nullptr;
  // Stays null until Serve succeeds; counting does not depend on it.
  prometheus::Exposer* exposer = nullptr;
};

// Made on first use and never destroyed: hooks may run while the process
// exits.
Instruments& The() {
  // The language runs this initialiser once, even when several threads arrive here together.
  static Instruments* instruments = new Instruments;
  return *instruments;
}

}  // namespace

bool Available() { return true; }

bool Serve(const std::string& bind, int port, std::string* error) {
  Instruments& i = The();
  try {
    // The constructor throws when it cannot listen, for example on a port already in use; the
    // exception becomes *error and a false result. The exposer is never deleted, so it serves
    // until the process ends. The 1 is its number of threads.
    i.exposer = new prometheus::Exposer(bind + ":" + std::to_string(port), 1);
  } catch (const std::exception& e) {
    *error = "cannot serve metrics on " + bind + ":" + std::to_string(port) + ": " + e.what();
    return false;
  }
  // Registered ahead of the registry because collectables are gathered in that order; the other
  // way round a scrape would show the gauges as the previous hook run left them. The exposer keeps
  // only weak pointers, so the shared ones in Instruments keep both alive.
  i.exposer->RegisterCollectable(i.scrapeHook);
  i.exposer->RegisterCollectable(i.registry);
  return true;
}

void SetScrapeHook(std::function<void()> hook) { The().scrapeHook->hook = std::move(hook); }

// label must be an index the family was registered with; it is not checked here.
void Add(Value value, double delta, int label) {
  Instrument& instrument = The().values[static_cast<int>(value)];
  if (!instrument.counters.empty()) {
    // Counters only go up. A delta of 0 is ordinary, as when a chat line has no unreached
    // recipients, and is skipped.
    if (delta > 0) instrument.counters[static_cast<size_t>(label)]->Increment(delta);
  } else {
    instrument.gauges[static_cast<size_t>(label)]->Increment(delta);
  }
}

// Does nothing for a counter, which has no operation to set it.
void Set(Value value, double to, int label) {
  Instrument& instrument = The().values[static_cast<int>(value)];
  if (!instrument.gauges.empty()) instrument.gauges[static_cast<size_t>(label)]->Set(to);
}

void Observe(Histogram histogram, double seconds) {
  (histogram == Histogram::kRelaySeconds ? The().relay : The().statement)->Observe(seconds);
}

}  // namespace exposition
