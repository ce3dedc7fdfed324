/*
 * Keeps one record per remote node, fed by beats, announcements and snapshot parts, and answers
 * queries by scanning those records. Every such message passes through Heard, which creates the
 * record and restarts its silence period. A sequence mismatch clears synced, TakeSnapshotRequests
 * picks such nodes out, and only a completed snapshot sets synced again. Clock offsets sit in a
 * second map with a longer life, and touched ids collect in changed_ until the caller drains them.
 */
#include "cluster/remote_presence.h"

#include <algorithm>
#include <iterator>

RemotePresence::Node& RemotePresence::Heard(const std::string& node, Clock::time_point now) {
  Node& n = nodes_[node];
  n.heard = now;
  return n;
}

bool RemotePresence::Beat(const std::string& node, uint64_t seq, const std::string& name,
                          Clock::time_point now, int64_t clockOffsetMs, bool hearsUs) {
  Node& n = Heard(node, now);
  n.name = name;
  // Overwritten by each beat, so one that no longer names this node makes the sender unreachable
  // again.
  n.hearsUs = hearsUs;
  ClockInfo& clock = clocks_[node];
  // Judged by clocks_, not nodes_: a node that Expire dropped and that beats again within
  // kClockMemory is not new here.
  const bool first = clock.offsets.empty();
  clock.offsets.push_back(clockOffsetMs);
  if (clock.offsets.size() > kOffsetBeats) clock.offsets.pop_front();
  clock.updated = now;
  // Every announcement before the beat went out before it.
  if (n.seq != seq) n.synced = false;
  return first;
}

void RemotePresence::Change(const std::string& node, uint64_t seq, const std::string& id, bool in,
                            Clock::time_point now) {
  Node& n = Heard(node, now);
  // With seq 5 held, announcement 7 shows that 6 was missed. Announcement 8 then follows on, but
  // synced stays false, because the list may still lack what 6 said.
  if (seq != n.seq + 1) n.synced = false;
  n.seq = seq;
  if (in)
    n.ids.insert(id);
  else
    n.ids.erase(id);
  Changed(id);
}

void RemotePresence::SnapshotPart(const std::string& node, uint64_t seq, int part, bool last,
                                  const std::vector<std::string>& ids, Clock::time_point now) {
  Node& n = Heard(node, now);
  // Part 0 restarts gathering even if an earlier snapshot was unfinished.
  if (part == 0) {
    n.gathering = true;
    n.gatherSeq = seq;
    n.nextPart = 0;
    n.gathered.clear();
  }
  // After part 0, nextPart is 1, so part 2 ends the gathering, and a late part 1 is dropped too.
  // The node's current list stays in use meanwhile.
  if (!n.gathering || n.gatherSeq != seq || n.nextPart != part) {
    n.gathering = false;
    n.gathered.clear();
    return;
  }
  n.gathered.insert(ids.begin(), ids.end());
  ++n.nextPart;
  if (!last) return;
  if (tracking_) {
    // Only the ids the snapshot brings or takes away.
    std::vector<std::string> differ;
    // Both sets are sorted, as the algorithm requires, and it must run before the swap: {a, b}
    // against {b, c} reports a and c.
    std::set_symmetric_difference(n.ids.begin(), n.ids.end(), n.gathered.begin(), n.gathered.end(),
                                  std::back_inserter(differ));
    changed_.insert(differ.begin(), differ.end());
  }
  n.ids.swap(n.gathered);
  n.gathered.clear();
  n.gathering = false;
  // Announcement seq + 1 now continues from the snapshot without a gap.
  n.seq = seq;
  n.synced = true;
}

void RemotePresence::Changed(const std::string& id) {
  if (tracking_) changed_.insert(id);
}

void RemotePresence::ChangedAll(const std::set<std::string>& ids) {
  if (tracking_) changed_.insert(ids.begin(), ids.end());
}

std::vector<std::string> RemotePresence::TakeChanged() {
  std::vector<std::string> ids(changed_.begin(), changed_.end());
  changed_.clear();
  return ids;
}

void RemotePresence::Forget(const std::string& node) {
  const auto it = nodes_.find(node);
  if (it != nodes_.end()) ChangedAll(it->second.ids);
  nodes_.erase(node);
  clocks_.erase(node);
}

// Leaves clocks_ alone, so offsets learned before the link was lost still serve afterwards.
void RemotePresence::Clear() {
  for (const auto& entry : nodes_) ChangedAll(entry.second.ids);
  nodes_.clear();
}

std::vector<std::string> RemotePresence::Expire(Clock::time_point now, Clock::duration silence) {
  for (auto it = clocks_.begin(); it != clocks_.end();)
    it = now - it->second.updated > kClockMemory ? clocks_.erase(it) : std::next(it);
  std::vector<std::string> names;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (now - it->second.heard > silence) {
      // A node known only by announcements or snapshots has no name yet, so its key stands in.
      names.push_back(it->second.name.empty() ? it->first : it->second.name);
      ChangedAll(it->second.ids);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

// Expire tests for strictly more than silence, hence the extra millisecond: heard at 1000 ms with
// a silence of 3000 ms gives 4001, when Expire will really drop it.
RemotePresence::Clock::time_point RemotePresence::NextExpiry(Clock::duration silence) const {
  Clock::time_point next = Clock::time_point::max();
  // Expire forgets a node once it is silent for longer than silence.
  for (const auto& entry : nodes_)
    next = std::min(next, entry.second.heard + silence + std::chrono::milliseconds(1));
  return next;
}

std::vector<std::string> RemotePresence::TakeSnapshotRequests(Clock::time_point now,
                                                              Clock::duration interval) {
  std::vector<std::string> keys;
  for (auto& [key, n] : nodes_) {
    // A completed snapshot does not reset asked, so a node that loses sync again soon after still
    // waits out interval from its last request.
    if (n.synced || (n.asked && now - n.askedAt < interval)) continue;
    n.asked = true;
    n.askedAt = now;
    keys.push_back(key);
  }
  return keys;
}

bool RemotePresence::Has(const std::string& id) const {
  for (const auto& entry : nodes_)
    if (entry.second.ids.count(id) != 0) return true;
  return false;
}

std::vector<std::string> RemotePresence::NodesWith(const std::string& id) const {
  std::vector<std::string> keys;
  for (const auto& [key, n] : nodes_)
    if (n.ids.count(id) != 0) keys.push_back(key);
  return keys;
}

bool RemotePresence::Reaches(const std::string& id, Clock::time_point now,
                             Clock::duration silence) const {
  for (const auto& entry : nodes_)
    if (Reachable(entry.second, now, silence) && entry.second.ids.count(id) != 0) return true;
  return false;
}

std::vector<std::string> RemotePresence::ReachableNodesWith(const std::string& id,
                                                            Clock::time_point now,
                                                            Clock::duration silence) const {
  std::vector<std::string> keys;
  for (const auto& [key, n] : nodes_)
    if (Reachable(n, now, silence) && n.ids.count(id) != 0) keys.push_back(key);
  return keys;
}

std::vector<std::string> RemotePresence::ClockedNodes() const {
  std::vector<std::string> keys;
  for (const auto& [key, clock] : clocks_)
    if (!clock.offsets.empty()) keys.push_back(key);
  return keys;
}

bool RemotePresence::ClockOffset(const std::string& node, int64_t& offsetMs) const {
  const auto it = clocks_.find(node);
  if (it == clocks_.end() || it->second.offsets.empty()) return false;
  // Travel time only adds to an offset, so the smallest is nearest the true clock difference: 105,
  // 102 and 130 give 102.
  offsetMs = *std::min_element(it->second.offsets.begin(), it->second.offsets.end());
  return true;
}

std::string RemotePresence::NameOf(const std::string& node) const {
  const auto it = nodes_.find(node);
  return it == nodes_.end() ? std::string() : it->second.name;
}
