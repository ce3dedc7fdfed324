// ClusterNodes: the other nodes of the server's cluster as its roster sees
// them, through the server's ClusterNode (a no-op one without a cluster).
// Holds the node, does not own it. Threads: any, as ClusterNode's calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_node.h"
#include "server/answers_sink.h"
#include "session/offer_answers.h"
#include "session/other_nodes.h"

class ClusterNodes : public OtherNodes {
 public:
  explicit ClusterNodes(ClusterNode& node) : node_(node) {}

  bool OnlineElsewhere(const char* id) override { return node_.OnlineElsewhere(id); }
  bool DeliverElsewhere(const char* id, const Message& talk) override {
    return DeliverAllElsewhere(std::vector<std::string>{id}, std::vector<Message>{talk})[0];
  }
  std::vector<bool> DeliverAllElsewhere(const std::vector<std::string>& ids,
                                        const std::vector<Message>& talks) override {
    const std::shared_ptr<OfferAnswers> answers = OfferAllElsewhere(ids, talks, nullptr);
    if (answers == nullptr) return std::vector<bool>(ids.size(), false);
    answers->Wait();
    return answers->Close();
  }
  // The sender waits as long as the node passes answers on.
  std::shared_ptr<OfferAnswers> OfferAllElsewhere(const std::vector<std::string>& ids,
                                                  const std::vector<Message>& talks,
                                                  EventHandle* wake) override {
    auto answers = std::make_shared<OfferAnswers>(
        ids.size(),
        OfferAnswers::Clock::now() + std::chrono::milliseconds(ClusterNode::kDeliveryTimeoutMs),
        wake);
    if (!answers->Create()) return OfferAnswers::Answered(std::vector<bool>(ids.size(), false));
    if (!node_.OfferAll(ids, talks, std::make_shared<AnswersSink>(answers))) return nullptr;
    return answers;
  }
  void AnnounceLogin(const char* id) override { node_.AnnounceLogin(id); }
  void AnnounceLogout(const char* id) override { node_.AnnounceLogout(id); }

 private:
  ClusterNode& node_;
};
