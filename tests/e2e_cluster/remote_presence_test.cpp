// RemotePresence on one thread: announcements in and out of order,
// snapshots in parts, heartbeats that reveal a gap, and silent nodes.
#include "cluster/remote_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = RemotePresence::Clock;
using std::chrono::milliseconds;

// A fixed start an hour past the clock's zero: the tests pass every time in by hand, so silences
// and retries need no real waiting.
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
constexpr milliseconds kSilence{3000};
constexpr milliseconds kRetry{1000};

TEST(RemotePresenceTest, AnnouncementsInTurnNeedNoSnapshot) {
  RemotePresence p;
  // An empty one-part snapshot at number 0 gives n1 a starting point; changes 1, 2 and 3 then
  // follow on without a gap.
  p.SnapshotPart("n1", 0, 0, true, {}, t0);
  p.Change("n1", 1, "abc", true, t0);
  p.Change("n1", 2, "xyz", true, t0);
  p.Change("n1", 3, "abc", false, t0);
  // The beat repeats 3, the number of the last change heard, so nothing was missed. It also brings
  // the node's name.
  p.Beat("n1", 3, "node1", t0);
  EXPECT_FALSE(p.Has("abc"));
  EXPECT_TRUE(p.Has("xyz"));
  EXPECT_TRUE(p.TakeSnapshotRequests(t0, kRetry).empty());
  EXPECT_EQ(p.NameOf("n1"), "node1");
}

TEST(RemotePresenceTest, GapsAndStrangersAskForASnapshotWhichMendsThem) {
  // Each heard function leaves n1 out of step in its own way; the loop below then expects the same
  // requests and the same cure for all of them.
  struct Case {
    const char* name;
    void (*heard)(RemotePresence&);
  };
  const std::vector<Case> cases = {
      {"a node only heard beating", [](RemotePresence& p) { p.Beat("n1", 7, "node1", t0); }},
      {"an announcement skipped",
       [](RemotePresence& p) {
         // The snapshot stands at 0, so change 2 shows that change 1 was lost.
         p.SnapshotPart("n1", 0, 0, true, {}, t0);
         p.Change("n1", 2, "abc", true, t0);
       }},
      {"a beat past the last announcement",
       [](RemotePresence& p) {
         // The snapshot covers changes up to 4; a beat at 5 tells of one that never came, though
         // no later change reveals it.
         p.SnapshotPart("n1", 4, 0, true, {"abc"}, t0);
         p.Beat("n1", 5, "node1", t0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePresence p;
    c.heard(p);
    EXPECT_EQ(p.TakeSnapshotRequests(t0, kRetry), std::vector<std::string>{"n1"});
    // A request is not repeated within kRetry: 500 ms after the first there is none, while at
    // exactly 1000 ms n1 is asked again.
    EXPECT_TRUE(p.TakeSnapshotRequests(t0 + milliseconds(500), kRetry).empty()) << "asked again";
    EXPECT_EQ(p.TakeSnapshotRequests(t0 + kRetry, kRetry), std::vector<std::string>{"n1"});
    // Parts of one snapshot share its number, 9, and count from 0; the flag marks the last. Once
    // complete it replaces the whole member set, which is why abc from the third case is gone.
    p.SnapshotPart("n1", 9, 0, false, {"one"}, t0);
    p.SnapshotPart("n1", 9, 1, true, {"two"}, t0);
    EXPECT_TRUE(p.Has("one"));
    EXPECT_TRUE(p.Has("two"));
    EXPECT_FALSE(p.Has("abc"));
    // The beat agrees with the snapshot's number, so no request comes even 5 s later, well past
    // the retry time.
    p.Beat("n1", 9, "node1", t0);
    EXPECT_TRUE(p.TakeSnapshotRequests(t0 + std::chrono::seconds(5), kRetry).empty());
  }
}

TEST(RemotePresenceTest, ASnapshotWithAMissingPartChangesNothing) {
  RemotePresence p;
  p.SnapshotPart("n1", 1, 0, true, {"old"}, t0);
  p.SnapshotPart("n1", 2, 0, false, {"new1"}, t0);
  p.SnapshotPart("n1", 2, 2, true, {"new3"}, t0);  // part 1 lost
  EXPECT_TRUE(p.Has("old"));
  EXPECT_FALSE(p.Has("new1"));
  EXPECT_FALSE(p.Has("new3"));
  // The last-part flag alone does not complete a snapshot: number 3 begins here at part 1, with no
  // part 0 before it.
  p.SnapshotPart("n1", 3, 1, true, {"late"}, t0);  // joined in the middle
  EXPECT_FALSE(p.Has("late"));
}

TEST(RemotePresenceTest, NodesWithAMemberAndSilentNodesForgotten) {
  RemotePresence p;
  p.SnapshotPart("n1", 0, 0, true, {"two", "a"}, t0);
  // n2 is heard 2000 ms after n1, so it is still within its silence when n1 runs out.
  p.SnapshotPart("n2", 0, 0, true, {"two"}, t0 + milliseconds(2000));
  p.Beat("n1", 0, "node1", t0);
  EXPECT_EQ(p.NodesWith("two"), (std::vector<std::string>{"n1", "n2"}));
  // Silence of exactly 3000 ms is still allowed; 3001 ms is too long. Expire returns the name
  // given by the beat, node1, not the id n1.
  EXPECT_TRUE(p.Expire(t0 + kSilence, kSilence).empty());
  EXPECT_EQ(p.Expire(t0 + kSilence + milliseconds(1), kSilence), std::vector<std::string>{"node1"});
  EXPECT_FALSE(p.Has("a"));
  EXPECT_EQ(p.NodesWith("two"), std::vector<std::string>{"n2"});
  // Forget drops the node and its members at once, without waiting for any silence.
  p.Forget("n2");
  EXPECT_FALSE(p.Has("two"));
  EXPECT_EQ(p.NodeCount(), 0u);
}

}  // namespace

namespace {

TEST(RemotePresenceTest, ClockOffsetIsTheFastestOfTheLastBeatsAndOutlivesSilence) {
  RemotePresence p;
  int64_t offset = 0;
  EXPECT_FALSE(p.ClockOffset("n1", offset));
  // 12 beats: the smallest offsets (2, then 3) fall out of the last eight.
  const int64_t offsets[] = {2, 3, 40, 41, 42, 9, 43, 44, 45, 46, 47, 48};
  // The last eight are 42, 9, 43, 44, 45, 46, 47 and 48, so the answer is 9; a minimum over all
  // twelve would give 2.
  for (const int64_t o : offsets) p.Beat("n1", 0, "node1", t0, o);
  ASSERT_TRUE(p.ClockOffset("n1", offset));
  EXPECT_EQ(offset, 9);
  p.Expire(t0 + kSilence + milliseconds(1), kSilence);
  EXPECT_EQ(p.NodeCount(), 0u);
  ASSERT_TRUE(p.ClockOffset("n1", offset)) << "a silent node's requests are still judged";
  // The offset has a longer life of its own, counted from the last beat, and Expire ends that too,
  // even though the node itself is already gone.
  p.Expire(t0 + RemotePresence::kClockMemory + milliseconds(1), kSilence);
  EXPECT_FALSE(p.ClockOffset("n1", offset));
  // One beat is enough for an offset, and a negative one is a valid value, not a sign that none is
  // known.
  p.Beat("n2", 0, "node2", t0, -700);
  ASSERT_TRUE(p.ClockOffset("n2", offset));
  EXPECT_EQ(offset, -700);
  // Unlike Expire after a silence, Forget takes the clock offset away together with the node.
  p.Forget("n2");
  EXPECT_FALSE(p.ClockOffset("n2", offset));
}

}  // namespace

namespace {

// A member counts as reachable on a node only while that node's last beat
// said it hears this one (has its clock, so takes its talk).
TEST(RemotePresenceTest, MembersAreReachableOnlyOnNodesThatHearThisOne) {
  RemotePresence p;
  // Snapshots alone make members known to Has; reaching them also needs a beat whose last argument
  // is true.
  p.SnapshotPart("n1", 0, 0, true, {"two"}, t0);
  p.SnapshotPart("n2", 0, 0, true, {"two", "b"}, t0);
  EXPECT_TRUE(p.Has("two"));
  EXPECT_FALSE(p.Reaches("two", t0, kSilence)) << "no beat yet";
  EXPECT_TRUE(p.ReachableNodesWith("two", t0, kSilence).empty());

  // Beat returns true when it brings a node's first clock, whatever its last argument says: n1
  // passes false and still counts as new.
  EXPECT_TRUE(p.Beat("n2", 0, "node2", t0, 0, true)) << "the first clock of n2";
  EXPECT_TRUE(p.Beat("n1", 0, "node1", t0, 0, false)) << "the first clock of n1";
  EXPECT_FALSE(p.Beat("n2", 0, "node2", t0, 0, true)) << "n2's clock known already";
  EXPECT_TRUE(p.Reaches("b", t0, kSilence));
  EXPECT_EQ(p.ReachableNodesWith("two", t0, kSilence), std::vector<std::string>{"n2"});
  // n1 is listed although it does not hear this node: having its clock and being heard by it are
  // separate facts.
  EXPECT_EQ(p.ClockedNodes(), (std::vector<std::string>{"n1", "n2"}));

  // The newest beat decides, in both directions: n1 becomes reachable here, and n2 stops being so
  // two steps later.
  p.Beat("n1", 0, "node1", t0, 0, true);
  EXPECT_EQ(p.ReachableNodesWith("two", t0, kSilence), (std::vector<std::string>{"n1", "n2"}));
  p.Beat("n2", 0, "node2", t0, 0, false);  // n2 lost this node's clock
  EXPECT_FALSE(p.Reaches("b", t0, kSilence));
  EXPECT_EQ(p.ReachableNodesWith("two", t0, kSilence), std::vector<std::string>{"n1"});
  p.Clear();
  EXPECT_FALSE(p.Reaches("two", t0, kSilence)) << "heard again only by a beat after the clear";
}

// A node cut off stops beating: from the moment its silence is over its
// members are not reached, though Expire has not forgotten it yet (it runs
// only once a beat), so they show away no later than the silence after
// the node's last beat.
TEST(RemotePresenceTest, ANodeSilentPastTheSilenceReachesNobodyBeforeItIsForgotten) {
  RemotePresence p;
  p.SnapshotPart("n1", 0, 0, true, {"two"}, t0);
  p.Beat("n1", 0, "node1", t0, 0, true);
  // The limit is the same as in Expire: reachable at exactly 3000 ms, not at 3001.
  EXPECT_TRUE(p.Reaches("two", t0 + kSilence, kSilence));
  EXPECT_EQ(p.ReachableNodesWith("two", t0 + kSilence, kSilence), std::vector<std::string>{"n1"});
  const Clock::time_point past = t0 + kSilence + milliseconds(1);
  EXPECT_FALSE(p.Reaches("two", past, kSilence));
  EXPECT_TRUE(p.ReachableNodesWith("two", past, kSilence).empty());
  EXPECT_TRUE(p.Has("two")) << "still known until Expire forgets it";
  // One beat is enough to bring the members back, with no new snapshot, because Expire has not run
  // and the member set was kept.
  p.Beat("n1", 0, "node1", past, 0, true);
  EXPECT_TRUE(p.Reaches("two", past, kSilence)) << "heard again";
}

// The node's thread wakes when the first silence is over, to forget that
// node (and tell its members' watchers) then rather than at its next beat.
TEST(RemotePresenceTest, NextExpiryIsWhenTheFirstSilenceIsOver) {
  RemotePresence p;
  EXPECT_EQ(p.NextExpiry(kSilence), Clock::time_point::max()) << "no node known";
  p.Beat("n1", 0, "node1", t0, 0, true);
  p.Beat("n2", 0, "node2", t0 + milliseconds(400), 0, true);
  const Clock::time_point first = p.NextExpiry(kSilence);
  // Expire spares a node silent for exactly kSilence, so the wake-up must lie just after that
  // moment; waking right on it would forget nobody.
  EXPECT_GT(first, t0 + kSilence);
  EXPECT_LE(first, t0 + kSilence + milliseconds(1));
  EXPECT_TRUE(p.Expire(first - milliseconds(1), kSilence).empty()) << "not silent long enough yet";
  EXPECT_EQ(p.Expire(first, kSilence), std::vector<std::string>{"node1"});
  // With n1 gone, n2 sets the time: last heard at 400 ms, it runs out just after 3400 ms.
  EXPECT_GT(p.NextExpiry(kSilence), t0 + milliseconds(400) + kSilence) << "n2's turn next";
}

using Ids = std::vector<std::string>;

TEST(RemotePresenceTest, TrackedChangesNameTheIdsThatMayHaveComeOrGone) {
  RemotePresence p;
  // Not recorded as a change, but off does become a member of n1, which the snapshot step below
  // relies on.
  p.Change("n1", 1, "off", true, t0);
  EXPECT_TRUE(p.TakeChanged().empty()) << "nothing kept while tracking is off";
  p.TrackChanges(true);
  struct Step {
    const char* what;
    void (*act)(RemotePresence&);
    Ids changed;
  };
  // The steps run in order on one object, each starting from the members the previous one left;
  // TakeChanged empties the record between them.
  const Step steps[] = {
      {"announcements",
       [](RemotePresence& q) {
         q.Change("n1", 2, "abc", true, t0);
         // abc comes and goes before the record is taken, so it is named once, though in the end
         // nothing differs.
         q.Change("n1", 3, "abc", false, t0);
         q.Change("n2", 1, "xyz", true, t0);
       },
       {"abc", "xyz"}},
      {"a snapshot: only what it brings or takes away",
       [](RemotePresence& q) {
         // n1 already holds off, so only new and two are reported, and not before the last part
         // arrives.
         q.SnapshotPart("n1", 9, 0, false, {"off", "new"}, t0);
         q.SnapshotPart("n1", 9, 1, true, {"two"}, t0);
       },
       {"new", "two"}},
      {"a snapshot part alone changes nothing",
       [](RemotePresence& q) { q.SnapshotPart("n1", 10, 0, false, {"zzz"}, t0); },
       {}},
      {"a node gone", [](RemotePresence& q) { q.Forget("n2"); }, {"xyz"}},
      {"a silent node",
       [](RemotePresence& q) { q.Expire(t0 + 2 * kSilence, kSilence); },
       {"new", "off", "two"}},
  };
  // The unfinished snapshot 10 leaves no trace: when n1 falls silent, zzz is not among the ids
  // named.
  for (const Step& step : steps) {
    step.act(p);
    EXPECT_EQ(p.TakeChanged(), step.changed) << step.what;
  }
  p.Change("n3", 1, "abc", true, t0);
  // Clear reports the members it drops; abc, added just before and not yet taken, still appears
  // only once.
  p.Clear();
  EXPECT_EQ(p.TakeChanged(), Ids{"abc"}) << "the link lost";
}

}  // namespace
