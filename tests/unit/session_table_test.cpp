// The session table's keyed operations, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session/session.h"
#include "session/session_table.h"

namespace {

Session Make(SOCKET socket, const char* id = "") {
  Session s;
  s.socket = socket;
  s.SetId(id);
  return s;
}

std::vector<SOCKET> Sockets(const SessionTable& table, const std::vector<SOCKET>& probe) {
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
  std::memcpy(s.id, "abcd", 4);  // unterminated
  Session copy(s);
  EXPECT_STREQ(copy.id, "abc");
}

TEST(Session, SetId) {
  const struct {
    const char* text;
    int result;
    const char* stored;
  } cases[] = {{"abcd", 0, "xy"}, {"ab", 1, "ab"}, {"", 1, ""}, {"abc", 1, "abc"}};
  for (const auto& c : cases) {
    Session s;
    s.SetId("xy");
    EXPECT_EQ(s.SetId(c.text), c.result) << c.text;
    EXPECT_STREQ(s.id, c.stored) << c.text;
  }
}

TEST(SessionTable, HoldsTenAndRefusesTheEleventh) {
  SessionTable table;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(table.Add(Make(100 + i)), 1);
  EXPECT_EQ(table.Add(Make(200)), 0);
  EXPECT_EQ(table.Count(), 10);
  Session out;
  EXPECT_LT(table.FindBySocket(200, out), 0);
  EXPECT_GT(table.FindBySocket(109, out), 0);
}

TEST(SessionTable, RemovalKeepsOrderAndFreesTheLastSlot) {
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
  EXPECT_EQ(table.RemoveById("b"), 2);
  Session out;
  ASSERT_GT(table.FindById("d", out), 0);
  EXPECT_EQ(out.socket, SOCKET{4});
  EXPECT_EQ(table.Count(), 1);
}

TEST(SessionTable, FindByIdMatchesTheFirstThreeCharacters) {
  SessionTable table;
  table.Add(Make(1));  // not logged in: empty id
  table.Add(Make(2, "abc"));
  table.Add(Make(3, "abc"));
  table.Add(Make(4, "ab"));
  const struct {
    const char* id;
    SOCKET found;  // INVALID_SOCKET: not found
  } cases[] = {
      {"abc", 2},   {"abcd", 2},   {"abcxyz", 2},  {"ab", 4},
      {"a", INVALID_SOCKET},      {"", INVALID_SOCKET},  {"abd", INVALID_SOCKET},
  };
  for (const auto& c : cases) {
    Session out = Make(77, "zz");
    const int result = table.FindById(c.id, out);
    if (c.found == INVALID_SOCKET) {
      EXPECT_EQ(result, -2) << c.id;
      EXPECT_EQ(out.socket, 77) << c.id;  // untouched
      EXPECT_STREQ(out.id, "zz") << c.id;
    } else {
      EXPECT_EQ(result, 2) << c.id;
      EXPECT_EQ(out.socket, c.found) << c.id;
    }
  }
}

TEST(SessionTable, UpdateWritesAllFourFields) {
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
