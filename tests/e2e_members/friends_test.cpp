// Friend list, add and delete through the real server and the private
// database: the reply, its param, the entries with their online states, and
// the rows left in the table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_members/members_support.h"

namespace {

// SetUpTestSuite stores these passwords with the members and SetUp logs in with them, so both
// places must use the same constant.
const std::string kOwnPassword = "own-pw";
const std::string kOnlinePassword = "onl-pw";
// CP949 "가", a quote, a double quote and a backslash.
const std::string kOddId = "\xB0\xA1'\"\\";

// One row of own's list. The owner's id is not a field because SetRows writes 'own' into each row.
struct Row {
  std::string fid;
  std::optional<std::string> group;  // NULL when empty
};

// The state goes in as a raw byte, not a digit: 6 for a friend who is logged in, 4 for one who is
// not. The separator 0x1f must match the one in Entries, or expected and received entries never
// compare equal.
std::string Entry(int state, const std::string& fid, const std::string& group) {
  return std::string(1, static_cast<char>(state)) + '\x1f' + fid + '\x1f' + group;
}

// Fields of a list reply as entries, for readable comparisons; a trailing
// part of an entry shows as such.
std::vector<std::string> Entries(const std::vector<std::string>& fields) {
  std::vector<std::string> entries;
  // Three fields make one entry. Six fields give two entries; four give one whole entry and a
  // second that holds the state byte alone.
  for (size_t i = 0; i < fields.size(); i += 3) {
    std::string entry = fields[i];
    // A field past the end adds no separator either, so an entry that was cut off differs from a
    // whole one with an empty group.
    for (size_t j = i + 1; j < i + 3; ++j) entry += j < fields.size() ? '\x1f' + fields[j] : "";
    entries.push_back(entry);
  }
  return entries;
}

// Members are created once for the suite, while each test has its own server process and
// connections. The friend table outlives a test, so SetUp empties it.
class FriendsTest : public ::testing::Test {
 protected:
  // Only own and onl get a password, since the tests log in as these two. The others need just a
  // member row, to be listed, added or deleted.
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    ASSERT_TRUE(db.AddMember("own", kOwnPassword));
    ASSERT_TRUE(db.AddMember("onl", kOnlinePassword));
    for (const std::string& id : {std::string("off"), std::string("cnl"), kOddId}) {
      ASSERT_TRUE(InsertMemberRow(db, id, std::nullopt));
    }
  }

  void SetUp() override {
    ASSERT_TRUE(server_.WaitUntilListening());
    ASSERT_TRUE(PrivateDatabase::Instance().Sql("DELETE FROM tavu_flist;"));
    owner_ = LoggedIn(server_.Port(), "own", kOwnPassword);
    online_ = LoggedIn(server_.Port(), "onl", kOnlinePassword);
    // cnl is connected, and its connection has not logged in.
    ASSERT_TRUE(connected_.Connect(server_.Port()));
  }

  // Replaces the whole table, not only own's rows, and inserts in the order given, so a case can
  // store rows in another order than the list shows. Values go through SqlBytes because the cases
  // hold quotes, backslashes and NUL bytes.
  void SetRows(const std::vector<Row>& rows) {
    std::string statements = "DELETE FROM tavu_flist;";
    for (const Row& row : rows) {
      statements += "INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES ('own', " +
                    SqlBytes(row.fid) + ", " + (row.group ? SqlBytes(*row.group) : "NULL") + ");";
    }
    ASSERT_TRUE(PrivateDatabase::Instance().Sql(statements));
  }

  // own's rows, in the table's order, as (hex FID, hex group or NULL).
  std::vector<std::vector<std::string>> StoredRows() {
    // Hex keeps quotes, NUL and CP949 bytes readable in the output. It also keeps a NULL group
    // apart from an empty one: the first reads as NULL, the second as an empty string, and no hex
    // text can spell NULL.
    return SqlRows(PrivateDatabase::Instance(),
                   "SELECT HEX(FID), IFNULL(HEX(GROUP_NAME), 'NULL') FROM tavu_flist "
                   "WHERE id = 'own';");
  }

  // Declared before the clients, so it is destroyed after them and their connections go while the
  // server object still exists.
  ServerProcess server_;
  TestClient owner_;
  TestClient online_;
  TestClient connected_;
};

// Puts expected rows into the form StoredRows returns, including the word NULL for a missing
// group. The two must change together.
std::vector<std::vector<std::string>> Hexed(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> hexed;
  for (const Row& row : rows)
    hexed.push_back({HexOf(row.fid), row.group ? HexOf(*row.group) : "NULL"});
  return hexed;
}

TEST_F(FriendsTest, ListsEntriesWithStates) {
  const std::string a14 = "aaaaaaaaaaaaaa", b14 = "bbbbbbbbbbbbbb";
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int param;
    std::vector<std::string> entries;
  };
  // Entries are expected by id, whatever the insertion order. Four entries take 12 of the 13
  // fields, and a fifth would need 15. For the bytes, the state counts one: 29 + 10 + 29 is
  // exactly 68. With abcd in place of abc the sum is 69, so the third entry is left out, and d,
  // which needs only 2 bytes, must not take its place.
  const std::vector<Case> cases = {
      {"no rows", {}, 5, {}},
      {"two friends in the order of their ids",
       {{"zed", std::string("grp1")}, {"onl", std::nullopt}},
       1,
       {Entry(6, "onl", ""), Entry(4, "zed", "grp1")}},
      {"online, connected but not logged in, not connected",
       {{"onl", std::nullopt}, {"cnl", std::nullopt}, {"off", std::nullopt}},
       -1,
       {Entry(4, "cnl", ""), Entry(4, "off", ""), Entry(6, "onl", "")}},
      {"ids matched whole: onl online shows neither onlXYZ nor on",
       {{"onlXYZ", std::string("")}, {"on", std::nullopt}, {"", std::nullopt}},
       0,
       {Entry(4, "", ""), Entry(4, "on", ""), Entry(4, "onlXYZ", "")}},
      {"CP949, quotes and backslashes round-trip; a NUL byte ends the text",
       {{"\xC4\xA3\xB1\xB8", std::string("\xB1\xD7\xB7\xEC")},
        {"o'\"\\", std::string("\\'\"%_")},
        {std::string("n\0l", 3), std::string("g\0", 2)}},
       0,
       {Entry(4, "n", "g"), Entry(4, "o'\"\\", "\\'\"%_"),
        Entry(4, "\xC4\xA3\xB1\xB8", "\xB1\xD7\xB7\xEC")}},
      {"a 36-byte id whole, offline: no member id is that long",
       {{"onl" + std::string(33, 'x'), std::nullopt}},
       0,
       {Entry(4, "onl" + std::string(33, 'x'), "")}},
      {"four entries fill the 13 fields",
       {{"f1", std::nullopt},
        {"f2", std::nullopt},
        {"f3", std::nullopt},
        {"f4", std::nullopt},
        {"f5", std::nullopt}},
       0,
       {Entry(4, "f1", ""), Entry(4, "f2", ""), Entry(4, "f3", ""), Entry(4, "f4", "")}},
      {"entries fill the 68 data bytes exactly",
       {{a14, b14}, {b14, a14}, {"abc", std::string("defghi")}, {"d", std::nullopt}},
       0,
       {Entry(4, a14, b14), Entry(4, "abc", "defghi"), Entry(4, b14, a14)}},
      {"an entry that does not fit ends the page; a shorter one is not pulled forward",
       {{a14, b14}, {b14, a14}, {"abcd", std::string("defghi")}, {"d", std::nullopt}},
       0,
       {Entry(4, a14, b14), Entry(4, "abcd", "defghi")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRows(c.rows);
    // The same connection asks again after each change of the table, so a list remembered from an
    // earlier case would fail here.
    std::optional<std::vector<std::string>> fields = FriendList(owner_, c.param);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->size() % 3, 0u) << "the list ends inside an entry";
    EXPECT_EQ(Entries(*fields), c.entries);
  }
}

// A table taken over with wider columns: values longer than 36 bytes are
// cut to 36.
TEST_F(FriendsTest, LongStoredValuesAreCutTo36Bytes) {
  // The columns are widened first because the usual 36-byte ones cannot hold the 40-byte values
  // below.
  PrivateDatabase& db = PrivateDatabase::Instance();
  ASSERT_TRUE(
      db.Sql("ALTER TABLE tavu_flist MODIFY FID VARBINARY(64) NOT NULL, "
             "MODIFY GROUP_NAME VARBINARY(64) NULL;"));
  const std::string long_fid = "onl" + std::string(37, 'f');
  // Two different letters show which end is kept: the first 36 bytes are 20 of g and 16 of h.
  const std::string long_group = std::string(20, 'g') + std::string(20, 'h');
  struct Case {
    const char* name;
    Row row;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"friend id", {long_fid, std::nullopt}, Entry(4, long_fid.substr(0, 36), "")},
      {"group", {"off", long_group}, Entry(4, "off", long_group.substr(0, 36))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRows({c.row});
    std::optional<std::vector<std::string>> fields = FriendList(owner_);
    ASSERT_TRUE(fields);
    EXPECT_EQ(Entries(*fields), std::vector<std::string>{c.entry});
  }
  // The table is shared with the other tests, so its columns go back to 36 bytes. The rows are
  // deleted first because a 40-byte value does not fit the narrower column.
  ASSERT_TRUE(
      db.Sql("DELETE FROM tavu_flist; ALTER TABLE tavu_flist MODIFY FID VARBINARY(36) "
             "NOT NULL, MODIFY GROUP_NAME VARBINARY(36) NULL;"));
}

TEST_F(FriendsTest, AddAndDeleteChangeTheRowsThroughTheWire) {
  // The steps run in order on one table: rows_after is both the check of a step and the starting
  // state of the next.
  struct Step {
    const char* name;
    uint32_t request;
    std::string fid;
    int param;
    uint32_t reply;
    std::vector<Row> rows_after;
  };
  const Row off{"off", std::nullopt}, ghost{"ghost", std::nullopt}, odd{kOddId, std::nullopt};
  // ghost is listed but is no member.
  SetRows({ghost});
  // The reply to a delete depends on whether the id is a member, not on whether it is listed: onl
  // is not listed and gets OK, ghost is listed and fails, and its row stays. The two ids with OR
  // would match further rows if their quotes ended the text in the statement, so they must fail
  // and leave the rows alone.
  const std::vector<Step> steps = {
      {"add a friend id that no member has", REQ_ADD, "nobody", 7, RES_ADD_FAIL, {ghost}},
      {"add a member", REQ_ADD, "off", 7, RES_ADD_OK, {ghost, off}},
      {"add the same member again", REQ_ADD, "off", -1, RES_ADD_FAIL, {ghost, off}},
      {"add oneself", REQ_ADD, "own", 0, RES_ADD_FAIL, {ghost, off}},
      {"delete a member who is not listed", REQ_DELETE, "onl", 2, RES_DELETE_OK, {ghost, off}},
      {"delete a listed friend id that no member has",
       REQ_DELETE,
       "ghost",
       3,
       RES_DELETE_FAIL,
       {ghost, off}},
      {"delete a listed member", REQ_DELETE, "off", 4, RES_DELETE_OK, {ghost}},
      {"add a member whose id holds CP949, quotes and a backslash",
       REQ_ADD,
       kOddId,
       5,
       RES_ADD_OK,
       {ghost, odd}},
      {"add an id that would widen the statement",
       REQ_ADD,
       "x' OR '1'='1",
       6,
       RES_ADD_FAIL,
       {ghost, odd}},
      {"delete an id that would widen the statement",
       REQ_DELETE,
       "' OR ''='",
       8,
       RES_DELETE_FAIL,
       {ghost, odd}},
      {"delete the odd id", REQ_DELETE, kOddId, 9, RES_DELETE_OK, {ghost}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(owner_.Send(MakeRequest(step.request, step.param, {step.fid})));
    // The reply carries the param of its request, -1 and 0 included, and no fields.
    EXPECT_TRUE(ExpectMessage(owner_, step.reply, step.param, {}));
    // Compared after refused requests too, so a failure reply that still changed a row is caught.
    EXPECT_EQ(StoredRows(), Hexed(step.rows_after));
  }
}

TEST_F(FriendsTest, AddedFriendsAreListedAndTakeTheirGroup) {
  // The second add of off is refused: it is on the list already.
  const std::pair<const char*, uint32_t> adds[] = {
      {"off", RES_ADD_OK}, {"off", RES_ADD_FAIL}, {"onl", RES_ADD_OK}};
  for (const auto& add : adds) {
    ASSERT_TRUE(owner_.Send(MakeRequest(REQ_ADD, 0, {add.first})));
    ASSERT_TRUE(ExpectMessage(owner_, add.second, 0, {}));
  }
  std::optional<std::vector<std::string>> fields = FriendList(owner_);
  ASSERT_TRUE(fields);
  EXPECT_EQ(Entries(*fields), (std::vector<std::string>{Entry(4, "off", ""), Entry(6, "onl", "")}));

  // The group is set in the database while the server runs, and the next list must show it without
  // a new log-in. The entry of off must stay as it was.
  CommandResult set = RunAdmin(PrivateDatabase::Instance(), {"set-group", "own", "onl", "Work"});
  ASSERT_TRUE(set.Succeeded()) << set.Describe();
  fields = FriendList(owner_);
  ASSERT_TRUE(fields);
  EXPECT_EQ(Entries(*fields),
            (std::vector<std::string>{Entry(4, "off", ""), Entry(6, "onl", "Work")}));
}

// A request whose header is given as raw bytes, followed by data.
std::string RawRequest(uint32_t code, int count, const std::vector<int>& lengths,
                       const std::string& data) {
  // MakeRequest supplies a valid header, then the count and lengths are overwritten. Neither is
  // checked against the data, which is what lets a caller build a malformed request.
  Message message = MakeRequest(code, 6);
  unsigned char* bytes = message.MutableBytes();
  bytes[Message::kFieldCountOffset] = static_cast<unsigned char>(count);
  for (size_t i = 0; i < lengths.size(); ++i) {
    bytes[Message::kLengthsOffset + i] = static_cast<unsigned char>(lengths[i]);
  }
  return std::string(reinterpret_cast<const char*>(bytes), Message::kHeaderSize) + data;
}

TEST_F(FriendsTest, UnreadableFriendIdIsAnErrorOnlyAfterLogIn) {
  struct Shape {
    const char* name;
    int count;
    std::vector<int> lengths;
    std::string data;
  };
  // As a signed byte 0x80 is -128. 0x7f is 127, positive but more than the 68 data bytes of a
  // record.
  const std::vector<Shape> shapes = {
      {"no field", 0, {}, ""},
      {"negative length", 1, {0x80}, "off"},
      {"length past the record", 1, {0x7f}, "off"},
  };
  for (uint32_t code : {REQ_ADD, REQ_DELETE}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(CommandName(code) + ", " + shape.name);
      // Each shape gets a new connection because it costs a strike, and strikes add up on a
      // connection.
      TestClient client = LoggedIn(server_.Port(), "own", kOwnPassword);
      ASSERT_TRUE(client.SendRaw(RawRequest(code, shape.count, shape.lengths, shape.data)));
      // The error carries param 0, not the 6 that RawRequest put in the request.
      EXPECT_TRUE(ExpectMessage(client, RES_ERROR, 0, {}));
      // One strike remains here against two before log-in: the malformed request cost one and the
      // probe another.
      const size_t stopped = ExpectStrikesLeft(server_, client, 1);
      CloseAndWait(server_, client, stopped);
    }
  }

  // Before log-in, neither these nor well-formed friend requests get a
  // reply or cost a strike.
  TestClient client(server_.Port());
  // All these requests share one connection: three shapes and one well-formed request for each
  // code, then the list request, nine in all. If one of them cost a strike, fewer than two would
  // be left after the probe.
  for (uint32_t code : {REQ_ADD, REQ_DELETE}) {
    for (const Shape& shape : shapes) {
      ASSERT_TRUE(SendRawSeparately(server_, client,
                                    RawRequest(code, shape.count, shape.lengths, shape.data)));
    }
    ASSERT_TRUE(SendSeparately(server_, client, MakeRequest(code, 1, {"off"})));
  }
  ASSERT_TRUE(SendSeparately(server_, client, MakeRequest(REQ_INFO, 1)));
  const size_t stopped = ExpectStrikesLeft(server_, client, 2);
  CloseAndWait(server_, client, stopped);
  EXPECT_TRUE(StoredRows().empty());
  // StoredRows sees only own's rows. A request without a log-in has no owner, so the whole table
  // is counted to catch a row stored under another id.
  EXPECT_EQ(SqlRows(PrivateDatabase::Instance(), "SELECT COUNT(*) FROM tavu_flist;"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

}  // namespace
