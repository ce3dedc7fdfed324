/*
 * Puts an operator's request line to the whole cluster over one shared NATS subject and collects
 * the text each node sends back. Start opens the link and subscribes; from then on RequestArrived
 * unpacks each delivered message and OnRequest publishes the answerer's text to the reply subject
 * it carries. Gather is the asking side: it publishes to that same subject and reads the replies
 * from an inbox made for the one call. The key, answerer and connection are read without a lock,
 * so Start must finish before Gather is called.
 */
#include "cluster/cluster_control.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

#include "cluster/hex_id.h"

ClusterControl clusterControl;

namespace {

// Drawn anew at each start, so it tells processes apart even when two carry the same node name in
// their settings.
std::string RandomKey() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 8; ++i) key += static_cast<char>(device() & 0xff);
  return HexEncode(key);
}

// The comma-separated URLs, each without the spaces around it.
std::vector<std::string> SplitUrls(const std::string& urls) {
  std::vector<std::string> list;
  std::istringstream text(urls);
  std::string url;
  while (std::getline(text, url, ',')) {
    const size_t first = url.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    list.push_back(url.substr(first, url.find_last_not_of(" \t") - first + 1));
  }
  return list;
}

void RequestArrived(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  const char* reply = natsMsg_GetReply(msg);
  const std::string payload(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  // Without a reply subject the answer could go nowhere, so the request is not carried out at all.
  if (reply != nullptr) static_cast<ClusterControl*>(closure)->OnRequest(nc, reply, payload);
  natsMsg_Destroy(msg);
}

// Given so that connecting does not wait for NATS: with a callback the
// library connects in the background when NATS is not up yet.
void LinkUp(natsConnection*, void*) {}

}  // namespace

bool ClusterControl::Start(const ClusterSettings& settings, Answerer answerer, std::string& error) {
  if (settings.url.empty()) return true;
  subject_ = "tav." + settings.name + ".control";
  // Key and answerer are set before the subscription below, since a request may arrive on a NATS
  // thread as soon as that exists.
  self_ = RandomKey();
  answerer_ = answerer;

  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  const std::vector<std::string> urls = SplitUrls(settings.url);
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  // A setting such as " , " is not empty but names no server; it fails here as a bad setting.
  if (s == NATS_OK && servers.empty()) s = NATS_INVALID_ARG;
  if (s == NATS_OK)
    s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK)
    s = natsOptions_SetName(options, ("tav-server control " + settings.node).c_str());
  if (s == NATS_OK && !settings.user.empty())
    s = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
  if (s == NATS_OK && !settings.token.empty())
    s = natsOptions_SetToken(options, settings.token.c_str());
  // Kept for ever, as the node's own link is.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 500);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options, true, LinkUp, nullptr);
  if (s != NATS_OK) {
    natsOptions_Destroy(options);
    error = std::string("NATS options for the control requests: ") + natsStatus_GetText(s);
    return false;
  }
  natsConnection* conn = nullptr;
  s = natsConnection_Connect(&conn, options);
  natsOptions_Destroy(options);
  natsSubscription* requests = nullptr;
  // Not yet connected counts as success: the library keeps the subscription and sends it once the
  // link is up.
  if (s == NATS_OK || s == NATS_NOT_YET_CONNECTED)
    s = natsConnection_Subscribe(&requests, conn, subject_.c_str(), RequestArrived, this);
  if (s != NATS_OK) {
    // The node's own link says why NATS refuses; the server serves on.
    std::fprintf(stderr,
                 "tav-server: cluster: no link for the operator's requests (%s); tav-admin "
                 "online, kick and notice reach this node alone\n",
                 natsStatus_GetText(s));
    natsSubscription_Destroy(requests);
    natsConnection_Destroy(conn);
    return true;
  }
  // The connection and its subscription live as long as the process.
  conn_ = conn;
  enabled_ = true;
  return true;
}

void ClusterControl::OnRequest(natsConnection* nc, const char* reply, const std::string& payload) {
  const size_t newline = payload.find('\n');
  // This node's own request comes back through its subscription; answering it would use up one of
  // the replies Gather counts.
  if (newline == std::string::npos || payload.compare(0, newline, self_) == 0) return;
  const std::string answer = answerer_(payload.substr(newline + 1));
  natsConnection_Publish(nc, reply, answer.data(), static_cast<int>(answer.size()));
}

std::vector<std::string> ClusterControl::Gather(const std::string& line, size_t expected) {
  std::vector<std::string> answers;
  if (!enabled_ || expected == 0) return answers;
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return answers;
  const std::string replyTo = inbox;
  natsInbox_Destroy(inbox);
  natsSubscription* replies = nullptr;
  // Subscribed before the request goes out, so that even the quickest answer finds the inbox
  // listening.
  if (natsConnection_SubscribeSync(&replies, conn_, replyTo.c_str()) != NATS_OK) return answers;
  const std::string payload = self_ + "\n" + line;
  if (natsConnection_PublishRequest(conn_, subject_.c_str(), replyTo.c_str(), payload.data(),
                                    static_cast<int>(payload.size())) == NATS_OK) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers all the answers: if two have come after 700 ms, the third has 300 ms
    // left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGatherTimeoutMs);
    while (answers.size() < expected) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      natsMsg* answer = nullptr;
      // A timeout or a lost link ends the wait, and the answers gathered so far are still
      // returned.
      if (natsSubscription_NextMsg(&answer, replies, left) != NATS_OK) break;
      answers.emplace_back(natsMsg_GetData(answer),
                           static_cast<size_t>(natsMsg_GetDataLength(answer)));
      natsMsg_Destroy(answer);
    }
  }
  natsSubscription_Unsubscribe(replies);
  natsSubscription_Destroy(replies);
  return answers;
}
