// OtherNodes: the rest of a cluster as the LocalRoster sees it: which
// members the other nodes have, a hand-over of talk to them, and this node's
// log-ins and log-outs told to them. The server's one is its cluster node
// (server/cluster_nodes.h); a server without a cluster has none.
//
// Threads: any; LocalRoster calls it holding sessionLock (the lock order
// puts sessionLock before the implementation's own locks), except
// DeliverElsewhere, DeliverAllElsewhere and OfferAllElsewhere, which are
// called without it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/event_handle.h"
#include "protocol/message.h"
#include "session/offer_answers.h"

class OtherNodes {
 public:
  virtual ~OtherNodes() = default;

  virtual bool OnlineElsewhere(const char* id) = 0;
  // Offers talk for id to every other node that has id: true when at
  // least one took it.
  virtual bool DeliverElsewhere(const char* id, const Message& talk) = 0;
  // The same for every recipient of one line at once: talks[i] for ids[i],
  // all offered before any answer is awaited, and the answers awaited
  // together (one wait for the line). Element i says whether ids[i] was
  // taken.
  virtual std::vector<bool> DeliverAllElsewhere(const std::vector<std::string>& ids,
                                                const std::vector<Message>& talks) = 0;
  // The same offers without the wait: the answers come into what it
  // returns (wake, when not null, set with the last one), null when no
  // other node has any of ids. Offers from one thread reach each node in
  // the order made. Unless overridden, the answers are awaited here.
  virtual std::shared_ptr<OfferAnswers> OfferAllElsewhere(const std::vector<std::string>& ids,
                                                          const std::vector<Message>& talks,
                                                          EventHandle* wake) {
    (void)wake;
    return OfferAnswers::Answered(DeliverAllElsewhere(ids, talks));
  }
  virtual void AnnounceLogin(const char* id) = 0;
  virtual void AnnounceLogout(const char* id) = 0;
};
