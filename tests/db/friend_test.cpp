/*
 * Exercises the friend list against a real database: adding, deleting and sending it in pages.
 * Rows are written and read back through the admin connection, so the stored data can be checked
 * apart from what AddFriend, DeleteFriend and SendFriendList report. Online state comes from
 * sessions a test adds to the fixture's SessionTable, which is handed to SendFriendList inside a
 * LocalRoster. A reply is a flat run of fields, three to an entry: state byte, friend id, group.
 * The session lock and the database connection are set up once, before the first test.
 */
#include "db/friend_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "db/database.h"
#include "db/printable_bytes.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "session/local_roster.h"
#include "session/session_table.h"
#include "tests/db/database_test_support.h"
#include "tests/harness/session_lock_hold.h"

namespace {

using Fields = std::vector<std::string>;
using Row = std::vector<std::optional<std::string>>;  // id, FID, GROUP_NAME

// The state travels as a field of one byte, so the expected value is a string of length one.
const std::string kOnline(1, static_cast<char>(FRIEND_ONLINE));
const std::string kOffline(1, static_cast<char>(FRIEND_OFFLINE));

Fields FieldsOf(const Message& m) {
  Fields fields;
  for (int i = 0; i < m.GetFieldCount(); ++i) {
    char buffer[Message::kDataSize + 1];
    EXPECT_EQ(1, m.GetField(i, buffer));
    // Built from the field's own length and not up to a NUL, so a stray NUL inside a field would
    // show in the comparison.
    fields.emplace_back(buffer, m.GetFieldLength(i));
  }
  return fields;
}

class FriendStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(sessionLock.Create());
    SetDatabaseSettings(ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
  }

  // Empties both tables; the paging test also calls it between its cases. Sessions need no
  // clearing between tests, as table_ is a member and each test gets a new fixture object.
  void SetUp() override {
    AdminExecute("delete from tavu_flist");
    AdminExecute("delete from tavu_member");
  }

  // Keeps NULL apart from the empty string, which both occur as a group.
  std::string Value(const std::optional<std::string>& v) {
    return v ? AdminQuote(*v) : std::string("NULL");
  }

  // Members here need no password: only their existence is asked.
  void AddMembers(const std::vector<std::string>& ids) {
    for (const std::string& id : ids)
      AdminExecute("insert into tavu_member (id, pass) values (" + AdminQuote(id) + ", 'x')");
  }

  // Writes straight to the table, so a test can store rows that AddFriend would refuse, such as a
  // friend who is no member.
  void AddRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      AdminExecute("insert into tavu_flist (id, FID, GROUP_NAME) values (" + Value(r[0]) + ", " +
                   Value(r[1]) + ", " + Value(r[2]) + ")");
    }
  }

  // Every row of tavu_flist, in an order of its own.
  std::vector<Row> StoredRows() {
    mysqlpp::Query query = AdminConnection().query(
        "select id, FID, GROUP_NAME from tavu_flist order by id, FID, GROUP_NAME");
    std::vector<Row> rows;
    for (const mysqlpp::Row& r : query.store()) {
      Row row;
      for (int i = 0; i < 3; ++i) {
        if (r[i].is_null()) {
          row.push_back(std::nullopt);
        } else {
          // Takes the length from the column, so bytes after a NUL are kept.
          row.push_back(std::string(r[i].data(), r[i].length()));
        }
      }
      rows.push_back(row);
    }
    return rows;
  }

  void LogIn(const std::string& id, SOCKET socket) {
    Session s;
    // The socket is only a number to tell sessions apart; nothing is opened.
    s.socket = socket;
    ASSERT_EQ(1, s.SetId(id.c_str()));
    s.authenticated = 1;
    SessionLockHold hold;
    ASSERT_EQ(1, table_.Add(s));
  }

  Fields List(const std::string& memberId, int want = 1) {
    Message reply;
    EXPECT_EQ(want, SendFriendList(memberId.c_str(), reply, roster_)) << memberId;
    return FieldsOf(reply);
  }

  // One page from entry first on; *more is the reply's reserved byte.
  Fields Page(const std::string& memberId, int first, int* more) {
    Message reply;
    EXPECT_EQ(1, SendFriendList(memberId.c_str(), reply, roster_, first)) << memberId;
    *more = reply.GetReservedByte();
    return FieldsOf(reply);
  }

  SessionTable table_;
  // Takes table_ in its initializer, so it has to stay declared after it: members are built in the
  // order of declaration.
  LocalRoster roster_{table_, outboxTable, nullptr};
};

TEST_F(FriendStoreTest, EmptyListAppendsNothing) {
  // Here abc is the friend and not the owner of the list, so the row must not turn up in abc's own
  // list.
  AddRows({{"xyz", "abc", std::nullopt}});
  EXPECT_EQ(Fields(), List("abc"));
}

TEST_F(FriendStoreTest, ListsEntriesInTheOrderOfTheirIds) {
  // Inserted out of order, with another member's row between. A NULL group and an empty one both
  // come out as an empty field.
  AddRows({{"abc", "ghi", std::string("g1")},
           {"xyz", "zzz", std::string("g")},
           {"abc", "def", std::nullopt},
           {"abc", "aaa", std::string("")}});
  EXPECT_EQ((Fields{kOffline, "aaa", "", kOffline, "def", "", kOffline, "ghi", "g1"}), List("abc"));
}

TEST_F(FriendStoreTest, StateFollowsTheSessionTable) {
  // The ids are beginnings of one another on purpose: the online check must compare whole ids, so
  // neither abc nor def may make abcd or de look online.
  AddRows({{"abc", "def", std::nullopt},
           {"abc", "ghi", std::nullopt},
           {"abc", "abcd", std::nullopt},
           {"abc", "de", std::nullopt}});
  LogIn("def", 10);
  LogIn("abc", 11);
  Session notLoggedIn;  // connected, no id yet
  notLoggedIn.socket = 12;
  {
    SessionLockHold hold;
    ASSERT_EQ(1, table_.Add(notLoggedIn));
  }
  EXPECT_EQ(
      (Fields{kOffline, "abcd", "", kOffline, "de", "", kOnline, "def", "", kOffline, "ghi", ""}),
      List("abc"))
      << "abc online does not make abcd or de look online";
  LogIn("abcd", 13);
  EXPECT_EQ(
      (Fields{kOnline, "abcd", "", kOffline, "de", "", kOnline, "def", "", kOffline, "ghi", ""}),
      List("abc"));
}

TEST_F(FriendStoreTest, AddedFriendIsListedWithAnEmptyGroup) {
  AddMembers({"abc", "def"});
  EXPECT_EQ(1, AddFriend("abc", "def"));
  EXPECT_EQ((std::vector<Row>{{std::string("abc"), std::string("def"), std::nullopt}}),
            StoredRows());
  EXPECT_EQ((Fields{kOffline, "def", ""}), List("abc"));
}

TEST_F(FriendStoreTest, AddingSomeoneTwiceIsRefusedByTheKey) {
  // Only the friend is made a member. AddFriend still works for abc and xyz, as the owner of the
  // list is not looked up.
  AddMembers({"def"});
  EXPECT_EQ(1, AddFriend("abc", "def"));
  EXPECT_EQ(0, AddFriend("abc", "def"));
  EXPECT_EQ((Fields{kOffline, "def", ""}), List("abc"));
  EXPECT_EQ(1, AddFriend("xyz", "def")) << "the same friend in another list";
}

TEST_F(FriendStoreTest, AMemberIsNotTheirOwnFriend) {
  AddMembers({"abc", "ABC", "abcd"});
  EXPECT_EQ(0, AddFriend("abc", "abc"));
  EXPECT_EQ(std::vector<Row>(), StoredRows()) << "no row for the member's own id";
  // Only the very same bytes are the member: other ids still go in.
  EXPECT_EQ(1, AddFriend("abc", "ABC"));
  EXPECT_EQ(1, AddFriend("abc", "abcd"));
  EXPECT_EQ(2u, StoredRows().size());
}

TEST_F(FriendStoreTest, NonMembersAreNeitherAddedNorDeleted) {
  AddMembers({"abc", "def"});
  // ghost is in the list without being a member. DeleteFriend refuses it too, so the row has to be
  // there still at the end.
  AddRows({{"abc", "ghost", std::nullopt}});
  const std::vector<Row> before = StoredRows();
  const struct {
    const char* friendId;
    const char* label;
  } cases[] = {
      {"nope", "unknown id"},
      {"ghost", "listed but no member"},
      {"", "empty id"},
      {"x' or '1'='1", "injection attempt"},
      {"def' or 'a'='a", "injection behind a member id"},
      {"DEF", "ids compare byte for byte"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(MemberExists(c.friendId)) << c.label;
    EXPECT_EQ(0, AddFriend("abc", c.friendId)) << c.label;
    EXPECT_EQ(0, DeleteFriend("abc", c.friendId)) << c.label;
  }
  // Return values alone would not show whether a quoted id had changed the statement, so the
  // stored rows are compared as well.
  EXPECT_EQ(before, StoredRows());
  EXPECT_TRUE(MemberExists("def"));
}

TEST_F(FriendStoreTest, DeleteRemovesEveryRowOfThatPairOnly) {
  AddMembers({"def", "ghi", "jkl"});
  AddRows({{"abc", "def", std::string("g")},
           {"abc", "ghi", std::nullopt},
           {"xyz", "def", std::nullopt}});
  // The row has a group, which plays no part in the match; the same friend in xyz's list has to
  // stay.
  EXPECT_EQ(1, DeleteFriend("abc", "def"));
  EXPECT_EQ((std::vector<Row>{{std::string("abc"), std::string("ghi"), std::nullopt},
                              {std::string("xyz"), std::string("def"), std::nullopt}}),
            StoredRows());
  EXPECT_EQ(1, DeleteFriend("abc", "jkl")) << "a member not in the list";
  EXPECT_EQ(2u, StoredRows().size());
}

TEST_F(FriendStoreTest, EmptyMemberIdHasAListOfItsOwn) {
  AddMembers({"def"});
  EXPECT_EQ(1, AddFriend("", "def"));
  EXPECT_EQ((Fields{kOffline, "def", ""}), List(""));
  EXPECT_EQ(Fields(), List("abc"));
  EXPECT_EQ(1, DeleteFriend("", "def"));
  EXPECT_EQ(Fields(), List(""));
}

// Ids and groups are bytes: CP949 text, quotes and backslashes come back
// exactly, and multi-byte lead bytes before a quote cannot end a literal.
TEST_F(FriendStoreTest, BytesRoundTrip) {
  const std::string ids[] = {
      "\xB1\xE8\xC3\xB6",  // CP949
      "o'neil",           "say \"hi\"", "back\\slash", "\\'", "\xBF'",
      "\xA1\\",           "\x81'",      "tab\there",   "%_",
  };
  // The owner's id also ends in a quote and a backslash, so both values in each statement need
  // correct escaping.
  const std::string me = "\xC7\xD1'\\";
  for (const std::string& id : ids) {
    SCOPED_TRACE(PrintableBytes(id));
    AddMembers({id});
    EXPECT_EQ(1, AddFriend(me.c_str(), id.c_str()));
    EXPECT_EQ((Fields{kOffline, id, ""}), List(me));
    EXPECT_EQ(1, DeleteFriend(me.c_str(), id.c_str()));
    EXPECT_EQ(Fields(), List(me));
  }
  const std::string group = "\xC4\xA3\xB1\xB8 '\"\\";
  AddRows({{me, ids[0], group}});
  EXPECT_EQ((Fields{kOffline, ids[0], group}), List(me));
}

// Clients read these fields as text: a stored NUL ends it, and the online
// check sees the same id.
TEST_F(FriendStoreTest, ValueWithANulIsListedUpToIt) {
  // The length is given because a string built from the literal alone would end at the NUL and
  // lose the 'b'.
  const std::string fid("a\0b", 3);
  const std::string group("g\0", 2);
  AddRows({{"abc", fid, group}});
  LogIn("a", 4);
  EXPECT_EQ((Fields{kOnline, "a", "g"}), List("abc"));
}

std::string Text(char c, size_t n) { return std::string(n, c); }

// A reply holds 13 fields and 68 data bytes; a page ends before the first
// entry that does not fit, never with part of one, and says so in its
// reserved byte. An entry too long for a reply of its own has its group cut.
TEST_F(FriendStoreTest, PageEndsBeforeTheFirstEntryThatDoesNotFit) {
  // An entry takes one state byte plus its id and group. Lengths 8 and 8 make 17, and 4 * 17 = 68
  // just fits; 8 and 9 make 18, so three take 54 and a fourth would need 72. Five entries would
  // need 15 fields, over the 13. In the last case 37 + 37 is too much, and the page ends there
  // although the third entry of 5 bytes would fit.
  const struct {
    const char* label;
    std::vector<std::pair<size_t, size_t>> entries;  // FID and group lengths
    size_t listed;
    int more;
  } cases[] = {
      {"five short entries: fields run out after four",
       {{2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}},
       4,
       1},
      {"four short entries: all of them", {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, 4, 0},
      {"four entries of 17 bytes fill 68 exactly", {{8, 8}, {8, 8}, {8, 8}, {8, 8}}, 4, 0},
      {"four of 18 bytes: the fourth does not fit", {{8, 9}, {8, 9}, {8, 9}, {8, 9}}, 3, 1},
      {"no smaller entry after one that did not fit", {{36, 0}, {36, 0}, {2, 2}}, 1, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    std::vector<Row> rows;
    Fields want;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      // Each entry gets the next letter, so the order of ids is the order of the table and the
      // first c.listed entries are the ones expected.
      const std::string fid = Text(static_cast<char>('a' + i), c.entries[i].first);
      const std::string group = Text(static_cast<char>('A' + i), c.entries[i].second);
      rows.push_back({std::string("abc"), fid, group});
      if (i < c.listed) want.insert(want.end(), {kOffline, fid, group});
    }
    AddRows(rows);
    int more = -1;
    EXPECT_EQ(want, Page("abc", 0, &more)) << c.label;
    EXPECT_EQ(c.more, more) << c.label;
  }

  SetUp();
  // 1 + 36 + 36 = 73 bytes is more than an empty reply holds. The id is kept whole and the group
  // gets the rest: 68 - 1 - 36 = 31. Without the cut this entry could never be sent and paging
  // would stop at it.
  AddRows({{std::string("abc"), Text('a', 36), Text('A', 36)}, {std::string("abc"), "b", "B"}});
  int more = -1;
  EXPECT_EQ((Fields{kOffline, Text('a', 36), Text('A', 31)}), Page("abc", 0, &more))
      << "an entry of 73 bytes goes out with its group cut to 31";
  EXPECT_EQ(1, more);
  // The index counts entries, so after one listed entry the next page starts at 1.
  EXPECT_EQ((Fields{kOffline, "b", "B"}), Page("abc", 1, &more));
  EXPECT_EQ(0, more);
  EXPECT_EQ(Fields(), Page("abc", 2, &more)) << "an index past the end";
  EXPECT_EQ(0, more);
  EXPECT_EQ(Fields(), Page("abc", 65535, &more));
  EXPECT_EQ(0, more);
}

// The server does not own the table; if it allows longer values, they are
// cut to 36 bytes.
TEST_F(FriendStoreTest, LongValuesAreCutTo36Bytes) {
  AdminExecute(
      "alter table tavu_flist modify FID VARBINARY(64) NOT NULL, "
      "modify GROUP_NAME VARBINARY(64) NULL");
  // The destructor restores the column widths even if the test returns early. It deletes the rows
  // first, because 40-byte values would not fit into VARBINARY(36).
  struct Restore {
    ~Restore() {
      AdminExecute("delete from tavu_flist");
      AdminExecute(
          "alter table tavu_flist modify FID VARBINARY(36) NOT NULL, "
          "modify GROUP_NAME VARBINARY(36) NULL");
    }
  } restore;
  // 40 bytes in two halves, so the cut falls inside the second: 20 small letters and 16 capitals
  // must remain.
  const std::string longFid = Text('f', 20) + Text('F', 20);
  const std::string longGroup = Text('g', 20) + Text('G', 20);
  AddRows({{"one", longFid, std::nullopt}, {"two", "x", longGroup}});
  LogIn(Text('f', 16), 5);  // a member whose id starts the friend's is someone else
  EXPECT_EQ((Fields{kOffline, longFid.substr(0, 36), ""}), List("one"));
  EXPECT_EQ((Fields{kOffline, "x", longGroup.substr(0, 36)}), List("two"));
}

}  // namespace
