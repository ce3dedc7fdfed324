// RemotePresence: which members the other nodes of a cluster have logged in,
// as their announcements tell it. Each node numbers its log-in and log-out
// announcements; its heartbeats carry the number of the last one, and its
// snapshots the whole list at a number. A node whose numbers show a gap is
// out of sync: its list is kept but a snapshot should be asked for. A node
// not heard from within the silence given to Expire is forgotten.
//
// Plain data: not thread-safe; ClusterNode guards it with its own lock.
// Nodes are keyed by their instance key (fresh at every start), so a node
// that restarts under the same name starts over.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

class RemotePresence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kOffsetBeats = 8;
  // How long a node's clock offset is kept after its last heartbeat.
  static constexpr std::chrono::minutes kClockMemory{10};

  // A heartbeat: seq is the number of the node's last announcement;
  // clockOffsetMs is this node's wall clock at its arrival less the sender's
  // at its sending (their clocks' difference plus the beat's travel);
  // hearsUs, whether the sender has this node's clock (its beat names this
  // node), so that it takes this node's talk. True when it is the first
  // clock of the node known here (the node should hear this one's at once).
  bool Beat(const std::string& node, uint64_t seq, const std::string& name, Clock::time_point now,
            int64_t clockOffsetMs = 0, bool hearsUs = false);
  // Announcement seq: id logged in (in) or out on node.
  void Change(const std::string& node, uint64_t seq, const std::string& id, bool in,
              Clock::time_point now);
  // One part of a snapshot taken at seq; parts count from 0 and the last
  // one replaces the node's list with the parts' ids. A part out of turn
  // drops the parts gathered so far.
  void SnapshotPart(const std::string& node, uint64_t seq, int part, bool last,
                    const std::vector<std::string>& ids, Clock::time_point now);
  // The node said it leaves, or the link to all nodes is gone.
  void Forget(const std::string& node);
  void Clear();
  // Forgets the nodes silent for longer than silence; their names.
  std::vector<std::string> Expire(Clock::time_point now, Clock::duration silence);
  // When the first of the known nodes will have been silent for longer
  // than silence if none is heard meanwhile; Clock::time_point::max() when
  // no node is known.
  Clock::time_point NextExpiry(Clock::duration silence) const;

  // The nodes out of sync that were not asked for a snapshot within
  // interval; they count as asked at now.
  std::vector<std::string> TakeSnapshotRequests(Clock::time_point now, Clock::duration interval);

  bool Has(const std::string& id) const;
  // The keys of the nodes that have id, in key order.
  std::vector<std::string> NodesWith(const std::string& id) const;
  // As Has and NodesWith, counting only the nodes whose last heartbeat said
  // they hear this node (where a talk request from here would be judged and
  // not refused), and that were heard within silence: a node counts for
  // nothing from the moment its silence is over, not only once Expire
  // forgets it. A member is online elsewhere only there.
  bool Reaches(const std::string& id, Clock::time_point now, Clock::duration silence) const;
  std::vector<std::string> ReachableNodesWith(const std::string& id, Clock::time_point now,
                                              Clock::duration silence) const;
  // The keys of the nodes whose clock is known here, in key order: what a
  // heartbeat from here names.
  std::vector<std::string> ClockedNodes() const;
  size_t NodeCount() const { return nodes_.size(); }
  // The smallest clock offset of the node's last kOffsetBeats heartbeats
  // (the one that travelled fastest): false while none came. Kept for
  // kClockMemory after the node's last heartbeat, past its being forgotten
  // for silence (but not past Forget).
  bool ClockOffset(const std::string& node, int64_t& offsetMs) const;
  // The node's name as its heartbeats give it; empty when not known yet.
  std::string NameOf(const std::string& node) const;

  // With tracking on, every id that a change, a snapshot, a node forgotten or
  // cleared may have brought or taken away is kept until TakeChanged (which
  // gives each once). Off: nothing is kept.
  void TrackChanges(bool on) { tracking_ = on; }
  std::vector<std::string> TakeChanged();

 private:
  struct Node {
    std::string name;
    std::set<std::string> ids;
    bool hearsUs = false;
    uint64_t seq = 0;
    bool synced = false;
    Clock::time_point heard;
    bool asked = false;
    Clock::time_point askedAt;
    // A snapshot being gathered.
    bool gathering = false;
    uint64_t gatherSeq = 0;
    int nextPart = 0;
    std::set<std::string> gathered;
  };
  // Kept apart from the nodes: a node forgotten for its silence (a stalled
  // one, say) may still have requests on their way, to be judged by it.
  struct ClockInfo {
    std::deque<int64_t> offsets;  // of the last heartbeats, newest last
    Clock::time_point updated;
  };

  Node& Heard(const std::string& node, Clock::time_point now);
  static bool Reachable(const Node& n, Clock::time_point now, Clock::duration silence) {
    return n.hearsUs && now - n.heard <= silence;
  }
  void Changed(const std::string& id);
  void ChangedAll(const std::set<std::string>& ids);

  std::map<std::string, Node> nodes_;
  std::map<std::string, ClockInfo> clocks_;
  bool tracking_ = false;
  std::set<std::string> changed_;
};
