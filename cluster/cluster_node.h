// ClusterNode: this server's membership in a cluster of servers that share
// one member database, through NATS. It tells the other nodes which members
// log in and out here (announcements, a periodic snapshot and a heartbeat,
// sent by its own thread in the order they happened), keeps what they tell
// of theirs (RemotePresence, forgetting a node silent for kSilence), relays
// a talk message to every node that has its recipient as a request answered
// within kDeliveryTimeout, and hands talk messages from other nodes to the
// TalkHandler, answering whether it took them.
//
// Subjects, under the prefix "tav.<cluster name>" (node keys are random hex
// made at start, member ids hex):
//   .presence.in.<node>.<id>   .presence.out.<node>.<id>   payload: seq
//   .presence.beat.<node>      payload: seq, wall clock (ms), the node's name;
//                              then a line of the keys of the nodes whose
//                              clock it knows (whose talk it takes)
//   .presence.snap.<node>      payload: seq part last, then the ids
//   .presence.hello.<node>     a node (re)joined: everybody send a snapshot
//   .presence.sync.<node>      asks <node> for a snapshot
//   .presence.bye.<node>       the node leaves
//   .talk.<node>.<id>          request: "<sender node> <wall clock ms>\n" and
//                              the talk record; reply "1" or "0", to the
//                              sender's inbox as "<inbox>.<line's ticket>.
//                              <recipient's index>" (any reply subject is
//                              answered the same)
//
// A node refuses a talk request that is older than the sender will wait
// (less a margin for the answer), judged by its own clock corrected by the
// sender's offset as its heartbeats show it: so a line that reaches a node
// late (the node was stalled, say) is not handed over after its sender was
// told it did not arrive. A sender whose heartbeat it has not seen yet is
// refused too; a node answers a joining node's hello with a snapshot and a
// heartbeat at once, and a node it hears beating for the first time with a
// heartbeat. So that a member shown online elsewhere can be reached, a
// node's members count here only once its heartbeat names this node.
//
// Without Start (no cluster_url) every call is a cheap no-op: nobody is
// online elsewhere and nothing is delivered there. The NATS link may be
// down at any time; it is retried for ever, and while it is down no member
// is online elsewhere.
//
// Threads: the announce and query calls are made from any thread; the
// TalkHandler runs on one NATS delivery thread, one message at a time, in
// arrival order. Lock order: sessionLock (and databaseLock before it), then
// lock_; nothing but the quiet event's own lock is taken under lock_, and no NATS
// call waits under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_settings.h"
#include "cluster/offer_sink.h"
#include "cluster/remote_presence.h"
#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/thread_handle.h"
#include "protocol/message.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct __natsOptions;

class ClusterNode {
 public:
  static constexpr std::chrono::milliseconds kBeatInterval{1000};
  static constexpr std::chrono::milliseconds kSilence{3000};
  static constexpr std::chrono::milliseconds kSnapshotInterval{5000};
  static constexpr int kDeliveryTimeoutMs = 500;

  // Hands a talk message from another node to the local member id's
  // connections, as the local relay does: true when one took it.
  using TalkHandler = bool (*)(const char* id, const Message& talk);
  // Told, without the node's lock, of the members of other nodes that may
  // have come or gone (an announcement, a snapshot, a node gone silent or
  // away, the link lost): a superset of those that did.
  using PresenceHandler = void (*)(const std::vector<std::string>& ids);

  ClusterNode() = default;
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // Joins the cluster (or keeps trying in the background, saying so on
  // standard error). False, with error, for settings that cannot work (a
  // cluster name that is no subject token, both a password and a token, a
  // failing NATS library). Call once, before the first connection.
  bool Start(const ClusterSettings& settings, TalkHandler handler, std::string& error);
  // The handler for presence elsewhere; set before Start, or never.
  void SetPresenceHandler(PresenceHandler handler) { presenceHandler_ = handler; }
  // Says goodbye and closes the link; the nodes forget this one at once.
  void Stop();
  bool Enabled() const { return enabled_; }
  // For the metrics: the other nodes known now, and whether the link is up.
  size_t KnownNodes();
  bool Connected();

  // A member logged in (out) here. Counted: a member on two connections
  // is announced once, and out when the last one goes.
  void AnnounceLogin(const char* id);
  void AnnounceLogout(const char* id);

  // Whether another node that takes this node's talk has id logged in, as
  // far as this node knows.
  bool OnlineElsewhere(const char* id);
  // Offers each recipient's talk (talks[i] for ids[i]) to every other node
  // that has them (each hands it to all of its sessions of the id), all at
  // once, and returns without waiting: sink is told how many answers to
  // expect and then each answer, on the library's delivery thread, until
  // kDeliveryTimeoutMs after the offers; answers later than that are not
  // passed on, and a node refuses an offer that has waited nearly as long.
  // False (sink untold) when no other node has any of ids, or the link is
  // down. Offers made one after another reach each node in that order.
  bool OfferAll(const std::vector<std::string>& ids, const std::vector<Message>& talks,
                const std::shared_ptr<OfferSink>& sink);

  // The NATS library's callbacks; not for other callers.
  void OnConnected();
  void OnDisconnected();
  void OnPresence(__natsMsg* msg);
  void OnTalk(__natsConnection* nc, __natsMsg* msg);
  void OnAnswer(__natsMsg* msg);
  // The link closed, or a subscription's last message callback returned.
  void OnCallbacksEnded();

 private:
  struct Outgoing {
    std::string subject;
    std::string payload;
  };
  using Clock = std::chrono::steady_clock;

  static DWORD WINAPI RunThread(LPVOID node);
  void Run();
  // Connects (or has the library keep trying) and subscribes; the link is
  // kept unless the result is neither NATS_OK nor NATS_NOT_YET_CONNECTED,
  // which sets reason and leaves Run to try again.
  int OpenLink(std::string& reason) EXCLUDES(lock_);
  void QueueLocked(std::string subject, std::string payload) REQUIRES(lock_);
  void QueueSnapshotLocked() REQUIRES(lock_);
  void QueueBeatLocked() REQUIRES(lock_);
  // Lines whose wait is over are answered no more.
  void ForgetExpiredOffersLocked(Clock::time_point now) REQUIRES(lock_);
  void Wake();
  // Hands the ids the remote presence changed to the presence handler;
  // called without lock_.
  void TellPresence(const std::vector<std::string>& changed);

  // Fixed from Start on.
  bool enabled_ = false;
  ClusterSettings settings_;
  std::string prefix_;
  std::string self_;  // this instance's node key
  std::string shownUrl_;
  TalkHandler handler_ = nullptr;
  PresenceHandler presenceHandler_ = nullptr;
  __natsOptions* options_ = nullptr;
  // Set when the announcing thread has work or is to stop; joined by Stop.
  EventHandle wake_;
  ThreadHandle thread_;
  // Set by each of the library's last callbacks (see OnCallbacksEnded).
  EventHandle quiet_;

  MutexHandle lock_;
  std::map<std::string, int> local_ GUARDED_BY(lock_);
  uint64_t seq_ GUARDED_BY(lock_) = 0;
  std::deque<Outgoing> outgoing_ GUARDED_BY(lock_);
  bool snapshotWanted_ GUARDED_BY(lock_) = false;
  bool beatWanted_ GUARDED_BY(lock_) = false;
  bool connected_ GUARDED_BY(lock_) = false;
  bool everConnected_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  // The link's closing and its three subscriptions' ends seen, of 4.
  int callbacksEnded_ GUARDED_BY(lock_) = 0;
  RemotePresence remote_ GUARDED_BY(lock_);
  // Null until a link is opened; then fixed until Stop.
  __natsConnection* conn_ GUARDED_BY(lock_) = nullptr;
  __natsSubscription* presenceSub_ GUARDED_BY(lock_) = nullptr;
  __natsSubscription* talkSub_ GUARDED_BY(lock_) = nullptr;
  __natsSubscription* answersSub_ GUARDED_BY(lock_) = nullptr;
  // The subject head of the answers' inbox, with its last dot.
  std::string replyHead_ GUARDED_BY(lock_);
  // The lines whose answers are still awaited, by ticket (rising).
  struct Offered {
    std::shared_ptr<OfferSink> sink;
    Clock::time_point deadline;
  };
  std::map<uint64_t, Offered> offers_ GUARDED_BY(lock_);
  uint64_t lastTicket_ GUARDED_BY(lock_) = 0;
};

// The server's one membership; idle unless started.
extern ClusterNode clusterNode;
