// Members as they log in, through the real server and the private database:
// ids of every length a member id may have, each working on its own rows,
// reached and shown online under its whole id; friend lists longer than one
// reply, in pages; a friend added twice; echoes that name every recipient
// the line did not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_members/members_support.h"

namespace {

const std::string kHelper = "hlp";
const std::string kFriendToAdd = "frn";
const std::string kPager = "pgr";

std::string PasswordOf(size_t i) { return "pw-member-" + std::to_string(i); }

struct Member {
  const char* label;
  std::string id;
};

const std::vector<Member> kMembers = {
    {"1-byte id", "a"},
    {"3-byte id", "abc"},
    {"4-byte id", "abcd"},
    {"16-byte id", "0123456789abcdef"},
    {"CP949 id", "\xB1\xE8\xC3\xB6\xBC\xF6"},  // 김철수
};

const std::string kOnline(1, static_cast<char>(FRIEND_ONLINE));
const std::string kOffline(1, static_cast<char>(FRIEND_OFFLINE));

// A friend-list request for the page from entry first on: without a field
// for the first page, as existing clients send it, else a 1- or 2-byte index.
Message PageRequest(int first, int indexBytes = 0) {
  if (indexBytes == 0) indexBytes = first == 0 ? 0 : first > 0xFF ? 2 : 1;
  if (indexBytes == 0) return MakeRequest(REQ_INFO, 0);
  const std::string index = {static_cast<char>(first & 0xFF), static_cast<char>(first >> 8)};
  return MakeRequest(REQ_INFO, 0, {index.substr(0, static_cast<size_t>(indexBytes))});
}

struct Page {
  std::vector<std::string> fields;
  int more = -1;  // the header's reserved byte
};

std::optional<Page> ReadPage(TestClient& client, const Message& request) {
  if (!client.Send(request)) return std::nullopt;
  std::optional<Message> reply = client.Read();
  if (!reply || reply->GetCommand() != RES_FRIENDS) {
    ADD_FAILURE() << "expected RES_FRIENDS, got "
                  << (reply ? CommandName(reply->GetCommand()) : std::string("nothing"));
    return std::nullopt;
  }
  return Page{Fields(*reply), reply->GetReservedByte()};
}

// The whole list, page after page, as fields.
std::vector<std::string> AllPages(TestClient& client) {
  std::vector<std::string> all;
  for (int first = 0, pages = 0; pages < 100; ++pages) {
    std::optional<Page> page = ReadPage(client, PageRequest(first));
    if (!page) break;
    all.insert(all.end(), page->fields.begin(), page->fields.end());
    first += static_cast<int>(page->fields.size() / 3);
    if (page->more != 1) break;
  }
  return all;
}

class WholeIdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (size_t i = 0; i < kMembers.size(); ++i)
      ASSERT_TRUE(db.AddMember(kMembers[i].id, PasswordOf(i)));
    ASSERT_TRUE(db.AddMember(kHelper, "pw-helper"));
    ASSERT_TRUE(db.AddMember(kPager, "pw-pager"));
    ASSERT_TRUE(InsertMemberRow(db, kFriendToAdd, std::nullopt));
  }

  void SetUp() override {
    ASSERT_TRUE(server_.WaitUntilListening());
    ASSERT_TRUE(PrivateDatabase::Instance().Sql("DELETE FROM tavu_flist;"));
  }

  static bool Sql(const std::string& statement) {
    return PrivateDatabase::Instance().Sql(statement).has_value();
  }

  // The FIDs of id's rows, as hex, in order.
  static std::vector<std::vector<std::string>> RowsOf(const std::string& id) {
    return SqlRows(PrivateDatabase::Instance(),
                   "SELECT HEX(FID) FROM tavu_flist WHERE id = " + SqlBytes(id) + " ORDER BY FID;");
  }

  ServerProcess server_;
};

// Each member, whatever the length of its id, has that id in its session.
TEST_F(WholeIdsTest, EveryMemberIsItselfWhole) {
  // Each member's list holds the helper, filed under a group of its own;
  // the empty id has a row that is nobody's. The helper's list holds them all.
  std::string rows = "INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES ('', 'hlp', 'nobody')";
  for (size_t i = 0; i < kMembers.size(); ++i) {
    rows += ", (" + SqlBytes(kMembers[i].id) + ", 'hlp', 'g" + std::to_string(i) + "')";
    rows += ", ('hlp', " + SqlBytes(kMembers[i].id) + ", NULL)";
  }
  ASSERT_TRUE(Sql(rows + ";"));
  TestClient helper = LoggedIn(server_.Port(), kHelper, "pw-helper");

  for (size_t i = 0; i < kMembers.size(); ++i) {
    const Member& m = kMembers[i];
    SCOPED_TRACE(m.label);
    TestClient member = LoggedIn(server_.Port(), m.id, PasswordOf(i));

    // Its own rows, never the empty id's.
    EXPECT_EQ(FriendList(member),
              (std::vector<std::string>{kOnline, kHelper, "g" + std::to_string(i)}));
    // Adds and deletes its own rows; a second add of the same friend is refused.
    const std::pair<Message, uint32_t> changes[] = {
        {MakeRequest(REQ_ADD, 1, {kFriendToAdd}), RES_ADD_OK},
        {MakeRequest(REQ_ADD, 2, {kFriendToAdd}), RES_ADD_FAIL},
    };
    for (const auto& change : changes) {
      ASSERT_TRUE(member.Send(change.first));
      EXPECT_TRUE(ExpectMessage(member, change.second, change.first.GetParam(), {}));
    }
    EXPECT_EQ(RowsOf(m.id),
              (std::vector<std::vector<std::string>>{{HexOf(kFriendToAdd)}, {HexOf(kHelper)}}));
    ASSERT_TRUE(member.Send(MakeRequest(REQ_DELETE, 3, {kFriendToAdd})));
    EXPECT_TRUE(ExpectMessage(member, RES_DELETE_OK, 3, {}));
    EXPECT_EQ(RowsOf(m.id), (std::vector<std::vector<std::string>>{{HexOf(kHelper)}}));
    EXPECT_EQ(RowsOf(""), (std::vector<std::vector<std::string>>{{HexOf(kHelper)}}));

    // Reached by its whole id, and its own lines carry it.
    ASSERT_TRUE(helper.Send(MakeRequest(REQ_CHAT, 4, {m.id, "\x01", "hi"})));
    EXPECT_TRUE(ExpectMessage(helper, RES_ECHO, 4, {"hi"}));
    EXPECT_TRUE(ExpectMessage(member, MSG_TALK, 1, {kHelper, "\x04", "hi"}));
    ASSERT_TRUE(member.Send(MakeRequest(REQ_CHAT, 5, {kHelper, "\x02", "yo"})));
    EXPECT_TRUE(ExpectMessage(member, RES_ECHO, 5, {"yo"}));
    EXPECT_TRUE(ExpectMessage(helper, MSG_TALK, 2, {m.id, "\x05", "yo"}));

    // Shown online by its exact id, and no other member with it.
    std::vector<std::string> expected;
    std::vector<std::string> ids;
    for (const Member& other : kMembers) ids.push_back(other.id);
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids)
      expected.insert(expected.end(), {id == m.id ? kOnline : kOffline, id, ""});
    EXPECT_EQ(AllPages(helper), expected);
    CloseAndWait(server_, member);
  }
}

// abc online makes neither a line for abcd reach it nor abcd look online.
TEST_F(WholeIdsTest, AnIdIsNotItsPrefix) {
  ASSERT_TRUE(
      Sql("INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES ('hlp', 'abc', NULL), "
          "('hlp', 'abcd', NULL);"));
  TestClient abc = LoggedIn(server_.Port(), "abc", PasswordOf(1));
  TestClient helper = LoggedIn(server_.Port(), kHelper, "pw-helper");
  ASSERT_TRUE(helper.Send(MakeRequest(REQ_CHAT, 0, {"abcd", "\x07", "for abcd"})));
  EXPECT_TRUE(ExpectMessage(helper, RES_ECHO, 0, {"for abcd", "abcd", "\x07"}));
  EXPECT_TRUE(ExpectNothingWaiting(abc));
  EXPECT_EQ(FriendList(helper),
            (std::vector<std::string>{kOnline, "abc", "", kOffline, "abcd", ""}));
}

// A friend entry of FID length f and group length g, as rows to store.
struct Shape {
  size_t fid;
  size_t group;
};

// Lists of 0, 4, 5, 9 and 40 friends with ids and groups of mixed lengths
// come in pages that join up: every entry once, in order, each page ending
// before the first entry that does not fit, its reserved byte 1 exactly when
// entries follow. Entries too long for a reply of their own have their group
// cut.
TEST_F(WholeIdsTest, FriendListsComeInPagesThatJoinUp) {
  const std::vector<std::pair<const char*, std::vector<Shape>>> lists = {
      {"no friends", {}},
      {"four short friends", {{2, 0}, {3, 5}, {1, 1}, {16, 0}}},
      {"five short friends", {{2, 0}, {3, 5}, {1, 1}, {16, 0}, {4, 4}}},
      {"nine of mixed lengths",
       {{36, 36}, {36, 0}, {1, 30}, {20, 20}, {5, 5}, {36, 31}, {2, 2}, {10, 36}, {16, 16}}},
      {"forty", {}},
  };
  for (const auto& [label, listShapes] : lists) {
    SCOPED_TRACE(label);
    std::vector<Shape> shapes = listShapes;
    if (std::string(label) == "forty")
      for (size_t i = 0; i < 40; ++i) shapes.push_back({1 + (i * 7) % 36, (i * 11) % 37});
    // Distinct FIDs of the given lengths: a two-character index, then fill.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string rows;
    for (size_t i = 0; i < shapes.size(); ++i) {
      std::string fid =
          std::string(1, static_cast<char>('A' + i / 26)) + static_cast<char>('a' + i % 26);
      fid = shapes[i].fid == 1 ? std::string(1, static_cast<char>(0x80 + i))
                               : fid + std::string(36, 'x');
      fid.resize(shapes[i].fid);
      const std::string group(shapes[i].group, static_cast<char>('0' + i % 10));
      entries.emplace_back(fid, group);
      rows += std::string(rows.empty() ? "" : ", ") + "('pgr', " + SqlBytes(fid) + ", " +
              (group.empty() ? std::string("NULL") : SqlBytes(group)) + ")";
    }
    ASSERT_TRUE(
        Sql("DELETE FROM tavu_flist;" +
            (rows.empty() ? std::string()
                          : "INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES " + rows + ";")));
    std::sort(entries.begin(), entries.end());

    TestClient pager = LoggedIn(server_.Port(), kPager, "pw-pager");
    size_t next = 0;
    for (int pages = 0; pages < 50; ++pages) {
      std::optional<Page> page = ReadPage(pager, PageRequest(static_cast<int>(next)));
      ASSERT_TRUE(page);
      ASSERT_EQ(page->fields.size() % 3, 0u);
      size_t bytes = 0;
      for (size_t f = 0; f < page->fields.size(); f += 3, ++next) {
        ASSERT_LT(next, entries.size()) << "more entries than stored";
        std::string group = entries[next].second;
        if (f == 0) group.resize(std::min(group.size(), 67 - entries[next].first.size()));
        EXPECT_EQ(page->fields[f], kOffline);
        EXPECT_EQ(Hex(page->fields[f + 1]), Hex(entries[next].first)) << "entry " << next;
        EXPECT_EQ(Hex(page->fields[f + 2]), Hex(group)) << "entry " << next;
        bytes += 1 + page->fields[f + 1].size() + page->fields[f + 2].size();
      }
      EXPECT_EQ(page->more, next < entries.size() ? 1 : 0) << "after entry " << next;
      if (next >= entries.size()) break;
      // The page ended because the next entry did not fit.
      const size_t nextBytes = 1 + entries[next].first.size() + entries[next].second.size();
      EXPECT_TRUE(page->fields.size() + 3 > 13 || bytes + nextBytes > 68)
          << "page ended early at " << next;
      ASSERT_FALSE(page->fields.empty()) << "a page that moves the list on";
    }
    EXPECT_EQ(next, entries.size());

    // Past the end: an empty page, nothing more.
    for (const Message& request :
         {PageRequest(static_cast<int>(entries.size())),
          PageRequest(static_cast<int>(entries.size()) + 1), PageRequest(300, 2)}) {
      std::optional<Page> page = ReadPage(pager, request);
      ASSERT_TRUE(page);
      EXPECT_TRUE(page->fields.empty());
      EXPECT_EQ(page->more, 0);
    }
    if (entries.size() > 4) {
      // A 2-byte index names the same entry as a 1-byte one.
      std::optional<Page> one = ReadPage(pager, PageRequest(4, 1));
      std::optional<Page> two = ReadPage(pager, PageRequest(4, 2));
      ASSERT_TRUE(one && two);
      EXPECT_EQ(one->fields, two->fields);
    }
    CloseAndWait(server_, pager);
  }
}

// Every unreached recipient is named: the echoed text gives way first; only
// ids too long to list beside an empty text leave the last ones out, and
// the reserved byte says so.
TEST_F(WholeIdsTest, TheEchoNamesEveryUnreachedRecipient) {
  TestClient helper = LoggedIn(server_.Port(), kHelper, "pw-helper");
  const std::string text60(60, 't');
  const std::string zero(1, '\0');
  // Six 11-byte ids with empty byte fields fill a request beside a 2-byte
  // text; their pairs need 72 bytes in the echo, so five fit.
  std::vector<std::string> longIds, longEcho = {""};
  for (int i = 1; i <= 6; ++i) {
    const std::string id = std::string(10, 'u') + std::to_string(i);
    longIds.insert(longIds.end(), {id, ""});
    if (i <= 5) longEcho.insert(longEcho.end(), {id, zero});
  }
  longIds.push_back("tt");
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::string> echo;
    int reserved;
  };
  const std::vector<Case> cases = {
      {"six unreached beside a 60-byte text",
       {"1", "", "2", "", "3", "", "4", "", "5", "", "6", "", text60},
       {text60.substr(0, 56), "1", zero, "2", zero, "3", zero, "4", zero, "5", zero, "6", zero},
       0},
      {"six long ids beside an empty text", longIds, longEcho, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(helper.Send(MakeRequest(REQ_CHAT, 6, c.fields)));
    std::optional<Message> echo = helper.Read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(CommandName(echo->GetCommand()), "RES_ECHO");
    EXPECT_EQ(Fields(*echo), c.echo);
    EXPECT_EQ(echo->GetReservedByte(), c.reserved);
  }
}

}  // namespace
