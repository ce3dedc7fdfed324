// ClusterControl: the operator's requests (tav-admin online, kick, notice)
// carried to every other node of the cluster, and answered here for them.
// It has a NATS connection of its own, beside the ClusterNode's, so that an
// operator's request never queues behind the members' presence and talk.
//
// Subject, under the prefix "tav.<cluster name>":
//   .control   request: "<asking node's key>\n" and the request line;
//              reply: the answering node's whole answer for its own members
// Every node subscribes; a node ignores its own requests (it answers those
// for itself without NATS).
//
// Without Start (no cluster_url) Gather asks nobody. Threads: Gather from
// any thread (the control socket's); the Answerer runs on a NATS delivery
// thread, one request at a time. Everything is fixed from Start on.
#pragma once

#include <string>
#include <vector>

#include "cluster/cluster_settings.h"

struct __natsConnection;

class ClusterControl {
 public:
  // This node's answer to a request line, for its own members.
  using Answerer = std::string (*)(const std::string& line);
  // How long Gather waits for the other nodes' answers at most.
  static constexpr int kGatherTimeoutMs = 1000;

  ClusterControl() = default;
  ClusterControl(const ClusterControl&) = delete;
  ClusterControl& operator=(const ClusterControl&) = delete;

  // Connects (or keeps trying in the background) and answers requests with
  // answerer from then on. False with error when the NATS library refuses
  // the settings; a link NATS refuses is said on standard error, and Gather
  // asks nobody then. Call once, at start-up.
  bool Start(const ClusterSettings& settings, Answerer answerer, std::string& error);

  // Sends line to every other node and returns their answers as they come,
  // until expected have answered or kGatherTimeoutMs has passed.
  std::vector<std::string> Gather(const std::string& line, size_t expected);

  // The NATS library's callback; not for other callers.
  void OnRequest(__natsConnection* nc, const char* reply, const std::string& payload);

 private:
  bool enabled_ = false;
  std::string subject_;
  std::string self_;
  Answerer answerer_ = nullptr;
  __natsConnection* conn_ = nullptr;
};

// The server's one; idle unless started.
extern ClusterControl clusterControl;
