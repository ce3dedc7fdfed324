// ClusterNodes: the other nodes of the server's cluster as its roster sees
// them, through the server's ClusterNode (a no-op one without a cluster).
// Holds the node, does not own it. Threads: any, as ClusterNode's calls.
#pragma once

#include "cluster/cluster_node.h"
#include "session/other_nodes.h"

class ClusterNodes : public OtherNodes {
 public:
  explicit ClusterNodes(ClusterNode& node) : node_(node) {}

  bool OnlineElsewhere(const char* id) override { return node_.OnlineElsewhere(id); }
  bool DeliverElsewhere(const char* id, const Message& talk) override {
    return node_.DeliverElsewhere(id, talk);
  }
  std::vector<bool> DeliverAllElsewhere(const std::vector<std::string>& ids,
                                        const std::vector<Message>& talks) override {
    return node_.DeliverAllElsewhere(ids, talks);
  }
  void AnnounceLogin(const char* id) override { node_.AnnounceLogin(id); }
  void AnnounceLogout(const char* id) override { node_.AnnounceLogout(id); }

 private:
  ClusterNode& node_;
};
