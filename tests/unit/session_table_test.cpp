// The session table's keyed operations, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "session/session.h"
#include "session/session_table.h"
#include "tests/harness/session_lock_hold.h"

namespace {

// Takes the first session of id away, as that connection's leaving does
// (by its socket): 2, or -2 when id has none.
int RemoveFirstById(SessionTable& table, const char* id) REQUIRES(sessionLock) {
  Session first;
  if (table.FindById(id, first) < 0) return -2;
  return table.RemoveBySocket(first.socket);
}

Session Make(SOCKET socket, const char* id = "") {
  Session s;
  s.socket = socket;
  s.SetId(id);
  return s;
}

std::vector<SOCKET> Sockets(const SessionTable& table, const std::vector<SOCKET>& probe)
    REQUIRES(sessionLock) {
  std::vector<SOCKET> present;
  for (SOCKET s : probe) {
    Session out;
    if (table.FindBySocket(s, out) > 0) present.push_back(s);
  }
  return present;
}

TEST(Session, NewAndCopied) {
  Session s;
  EXPECT_STREQ(s.id, "");
  EXPECT_EQ(s.authenticated, 0);
  EXPECT_EQ(s.strikes, 2);
  EXPECT_EQ(s.peerAddress, 0u);
  std::memset(s.id, 'x', sizeof s.id);  // unterminated
  s.peerAddress = 0x0200007F;
  Session copy(s);
  EXPECT_EQ(std::string(copy.id), std::string(Session::kMaxIdLength, 'x'));
  EXPECT_EQ(copy.peerAddress, 0x0200007Fu) << "the limits need the address in every copy";
  s.SetId("0123456789abcdef");
  copy = s;
  EXPECT_STREQ(copy.id, "0123456789abcdef");
}

TEST(Session, SetId) {
  const struct {
    const char* text;
    int result;
    const char* stored;
  } cases[] = {{"abcd", 1, "abcd"},
               {"ab", 1, "ab"},
               {"", 1, ""},
               {"abc", 1, "abc"},
               {"0123456789abcdef", 1, "0123456789abcdef"},
               {"0123456789abcdefg", 0, "xy"},
               {"\xB1\xE8\xC3\xB6\xBC\xF6", 1, "\xB1\xE8\xC3\xB6\xBC\xF6"}};
  for (const auto& c : cases) {
    Session s;
    s.SetId("xy");
    EXPECT_EQ(s.SetId(c.text), c.result) << c.text;
    EXPECT_STREQ(s.id, c.stored) << c.text;
  }
}

TEST(SessionTable, HoldsTenAndRefusesTheEleventh) {
  SessionLockHold hold;
  SessionTable table;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(table.Add(Make(100 + i)), 1);
  EXPECT_EQ(table.Add(Make(200)), 0);
  EXPECT_EQ(table.Count(), 10);
  Session out;
  EXPECT_LT(table.FindBySocket(200, out), 0);
  EXPECT_GT(table.FindBySocket(109, out), 0);
}

TEST(SessionTable, RemovalKeepsOrderAndFreesTheLastSlot) {
  SessionLockHold hold;
  SessionTable table;
  table.Add(Make(1, "a"));
  table.Add(Make(2, "b"));
  table.Add(Make(3, "c"));
  EXPECT_EQ(table.RemoveBySocket(9), -2);
  EXPECT_EQ(table.Count(), 3);
  EXPECT_EQ(table.RemoveBySocket(1), 2);
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(Sockets(table, {1, 2, 3}), (std::vector<SOCKET>{2, 3}));
  EXPECT_EQ(table.RemoveBySocket(3), 2);  // the last held slot
  table.Add(Make(4, "d"));
  EXPECT_EQ(RemoveFirstById(table, "b"), 2);
  Session out;
  ASSERT_GT(table.FindById("d", out), 0);
  EXPECT_EQ(out.socket, SOCKET{4});
  EXPECT_EQ(table.Count(), 1);
}

TEST(SessionTable, FindByIdMatchesWholeIdsOnly) {
  SessionLockHold hold;
  SessionTable table;
  table.Add(Make(1));  // not logged in: empty id
  table.Add(Make(2, "abc"));
  table.Add(Make(3, "abc"));
  table.Add(Make(4, "ab"));
  table.Add(Make(5, "abcd"));
  table.Add(Make(6, "0123456789abcdef"));
  table.Add(Make(7, "ABC"));
  const struct {
    const char* id;
    SOCKET found;             // INVALID_SOCKET: not found
    std::vector<SOCKET> all;  // every session of the id, in table order
  } cases[] = {
      {"abc", 2, {2, 3}},
      {"abcd", 5, {5}},
      {"ab", 4, {4}},
      {"0123456789abcdef", 6, {6}},
      {"ABC", 7, {7}},
      {"abcxyz", INVALID_SOCKET, {}},
      {"0123456789abcde", INVALID_SOCKET, {}},
      {"0123456789abcdefg", INVALID_SOCKET, {}},
      {"a", INVALID_SOCKET, {}},
      {"", INVALID_SOCKET, {}},
      {"abd", INVALID_SOCKET, {}},
      {"abc ", INVALID_SOCKET, {}},
  };
  for (const auto& c : cases) {
    std::vector<SOCKET> all = {99};  // appended to, never cleared
    table.SocketsById(c.id, all);
    all.erase(all.begin());
    EXPECT_EQ(all, c.all) << c.id;
    Session out = Make(77, "zz");
    const int result = table.FindById(c.id, out);
    if (c.found == INVALID_SOCKET) {
      EXPECT_EQ(result, -2) << c.id;
      EXPECT_EQ(out.socket, 77) << c.id;  // untouched
      EXPECT_STREQ(out.id, "zz") << c.id;
    } else {
      EXPECT_EQ(result, 2) << c.id;
      EXPECT_EQ(out.socket, c.found) << c.id;
      EXPECT_STREQ(out.id, c.id);
    }
  }
  // The whole id is one key: abc leaving does not make abcd unreachable.
  EXPECT_EQ(RemoveFirstById(table, "abc"), 2);
  EXPECT_EQ(RemoveFirstById(table, "abc"), 2);
  EXPECT_EQ(RemoveFirstById(table, "abc"), -2);
  Session out;
  EXPECT_EQ(table.FindById("abcd", out), 2);
}

// The same operations on a table of max_sessions = 100,000, where a slip in
// the indexes beside the slots (a stale entry, the wrong one of a member's
// connections) shows as a wrong answer. Ids are three characters, so each of
// the 20,000 ids below is held by five connections.
TEST(SessionTable, KeepsItsMeaningAtTheLargestSize) {
  SessionLockHold hold;
  constexpr int kSize = SessionTable::kMaxCapacity;
  constexpr int kIds = 20000;
  const auto idOf = [](int i) {
    char id[4];
    const int n = i % kIds;
    id[0] = static_cast<char>('!' + n / (90 * 90));
    id[1] = static_cast<char>('!' + n / 90 % 90);
    id[2] = static_cast<char>('!' + n % 90);
    id[3] = '\0';
    return std::string(id);
  };
  const auto socketOf = [](int i) { return static_cast<SOCKET>(1000 + i); };

  SessionTable table(kSize);
  EXPECT_EQ(table.Capacity(), kSize);
  for (int i = 0; i < kSize; ++i) ASSERT_EQ(table.Add(Make(socketOf(i), idOf(i).c_str())), 1);

  const struct {
    const char* step;
    std::function<int(SessionTable&)> run;
    int result;
    int count;
  } steps[] = {
      {"a full table adds nothing",
       [&](SessionTable& t) REQUIRES(sessionLock) { return t.Add(Make(7)); }, 0, kSize},
      {"the first added of an id's five is found",
       [&](SessionTable& t) REQUIRES(sessionLock) {
         Session out;
         return t.FindById(idOf(kIds + 17).c_str(), out) > 0 ? static_cast<int>(out.socket) : -1;
       },
       static_cast<int>(socketOf(17)), kSize},
      {"the first of the five leaves",
       [&](SessionTable& t) REQUIRES(sessionLock) { return t.RemoveBySocket(socketOf(17)); }, 2,
       kSize - 1},
      {"after it leaves, the next",
       [&](SessionTable& t) REQUIRES(sessionLock) {
         Session out;
         return t.FindById(idOf(17).c_str(), out) > 0 ? static_cast<int>(out.socket) : -1;
       },
       static_cast<int>(socketOf(kIds + 17)), kSize - 1},
      {"removal by id takes the first held",
       [&](SessionTable& t) REQUIRES(sessionLock) { return RemoveFirstById(t, idOf(17).c_str()); },
       2, kSize - 2},
      {"and then the next is first",
       [&](SessionTable& t) REQUIRES(sessionLock) {
         Session out;
         return t.FindById(idOf(17).c_str(), out) > 0 ? static_cast<int>(out.socket) : -1;
       },
       static_cast<int>(socketOf(2 * kIds + 17)), kSize - 2},
      {"a freed seat takes one more",
       [&](SessionTable& t) REQUIRES(sessionLock) { return t.Add(Make(7, idOf(17).c_str())); }, 1,
       kSize - 1},
      {"which comes after the older holders of its id",
       [&](SessionTable& t) REQUIRES(sessionLock) {
         for (int k = 2; k < 5; ++k) t.RemoveBySocket(socketOf(k * kIds + 17));
         Session out;
         return t.FindById(idOf(17).c_str(), out) > 0 ? static_cast<int>(out.socket) : -1;
       },
       7, kSize - 4},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.run(table), s.result) << s.step;
    EXPECT_EQ(table.Count(), s.count) << s.step;
  }

  // Every other session leaves; each one left is still found by its socket,
  // each one gone is not, and the seats come back.
  int removed = 0;
  for (int i = 0; i < kSize; i += 2)
    if (table.RemoveBySocket(socketOf(i)) == 2) ++removed;
  EXPECT_EQ(table.Count(), kSize - 4 - removed);
  int wrong = 0;
  for (int i = 0; i < kSize; ++i) {
    Session out;
    const bool left = i % 2 == 1 && i % kIds != 17;  // all five of id 17 left above
    const int found = table.FindBySocket(socketOf(i), out);
    if (left != (found > 0) || (found > 0 && (out.socket != socketOf(i) || out.id != idOf(i))))
      ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // Holders of an id are all even or all odd: an id whose connections all
  // left is found no more, one whose connections stay finds its first.
  Session out;
  EXPECT_EQ(table.FindById(idOf(2).c_str(), out), -2);
  EXPECT_EQ(RemoveFirstById(table, idOf(2).c_str()), -2);
  ASSERT_GT(table.FindById(idOf(3).c_str(), out), 0);
  EXPECT_EQ(out.socket, socketOf(3));
}

TEST(SessionTable, CapacityIsClampedToItsRange) {
  SessionLockHold hold;
  const struct {
    int asked;
    int held;
  } cases[] = {{0, 1},     {-5, 1},          {1, 1},           {10, 10},
               {200, 200}, {100000, 100000}, {200000, 200000}, {200001, 200000}};
  for (const auto& c : cases) {
    SessionTable table(c.asked);
    EXPECT_EQ(table.Capacity(), c.held) << c.asked;
    int added = 0;
    while (added <= c.held && table.Add(Make(added + 1)) == 1) ++added;
    EXPECT_EQ(added, c.held) << c.asked;
  }
  EXPECT_EQ(SessionTable().Capacity(), 10);
}

TEST(SessionTable, UpdateWritesAllFourFields) {
  SessionLockHold hold;
  SessionTable table;
  table.Add(Make(1));
  Session changed = Make(5, "xyz");
  changed.authenticated = 1;
  changed.strikes = -3;
  EXPECT_EQ(table.UpdateBySocket(9, changed), -2);
  EXPECT_EQ(table.UpdateBySocket(1, changed), 2);
  Session out;
  EXPECT_LT(table.FindBySocket(1, out), 0);
  ASSERT_GT(table.FindBySocket(5, out), 0);  // the slot took the other socket
  EXPECT_STREQ(out.id, "xyz");
  EXPECT_EQ(out.authenticated, 1);
  EXPECT_EQ(out.strikes, -3);
}

}  // namespace
