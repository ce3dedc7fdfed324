// The ClusterNode of a build without NATS (the Windows build): the server
// serves its own members alone. Every call is the no-op of a node that was
// never started; asking for a cluster is a settings error.
#include "cluster/cluster_node.h"

ClusterNode clusterNode;

ClusterNode::~ClusterNode() = default;

bool ClusterNode::Start(const ClusterSettings& settings, TalkHandler, std::string& error) {
  if (settings.url.empty()) return true;
  error = "cluster_url: a cluster is not available in this build";
  return false;
}

void ClusterNode::Stop() {}
void ClusterNode::AnnounceLogin(const char*) {}
void ClusterNode::AnnounceLogout(const char*) {}
size_t ClusterNode::KnownNodes() { return 0; }
bool ClusterNode::Connected() { return false; }
bool ClusterNode::OnlineElsewhere(const char*) { return false; }
bool ClusterNode::OfferAll(const std::vector<std::string>&, const std::vector<Message>&,
                           const std::shared_ptr<OfferSink>&) {
  return false;
}
void ClusterNode::OnConnected() {}
void ClusterNode::OnDisconnected() {}
void ClusterNode::OnPresence(__natsMsg*) {}
void ClusterNode::OnTalk(__natsConnection*, __natsMsg*) {}
void ClusterNode::OnAnswer(__natsMsg*) {}
void ClusterNode::OnCallbacksEnded() {}
