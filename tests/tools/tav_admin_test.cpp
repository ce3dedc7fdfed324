// tav-admin run as the operator runs it: the built binary with the private
// database's root settings, passwords on standard input. What it stores is
// then checked through the server's own code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "db/database.h"
#include "db/friend_store.h"
#include "db/member_store.h"
#include "tests/db/database_test_support.h"

namespace {

// status is the exit code, or -1 when the shell that ran the command did not exit normally. out
// and err hold the complete streams, byte for byte.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// need content have to check for it.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs tav-admin with args (each quoted for the shell) and input on standard
// input. prefix goes before the command, e.g. "TAV_DB_NAME=x".
Result Admin(const std::vector<std::string>& args, const std::string& input = "",
             const std::string& prefix = "", bool withConfig = true) {
  // Each run reuses admin.in, admin.out and admin.err in this directory, so two runs must not
  // overlap. The output is copied into the Result before the next run overwrites it.
  const std::string dir = PrivateDatabase::Instance().Dir();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(dir + "/admin.in", std::ios::binary) << input;
  // prefix stays unquoted so that the shell takes NAME=value as an environment setting for this
  // one command. The arguments are quoted, so an empty id or one like o'k arrives as a single
  // argument.
  std::string line = prefix + " " + ShellQuoted(TAV_ADMIN_BINARY);
  // Tests that pass their own --config, or want none at all, turn this off.
  if (withConfig) line += " --config " + ShellQuoted(PrivateDatabase::Instance().AdminConfig());
  for (const std::string& a : args) line += " " + ShellQuoted(a);
  line += " <" + ShellQuoted(dir + "/admin.in") + " >" + ShellQuoted(dir + "/admin.out") + " 2>" +
          ShellQuoted(dir + "/admin.err");
  // std::system returns a wait status, not an exit code, hence the decoding below.
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(dir + "/admin.out"),
          ReadAll(dir + "/admin.err")};
}

// Uses data and length so that zero bytes inside a value survive, and gives NULL a text of its own
// so that it differs from an empty string.
std::string Text(const mysqlpp::String& v) {
  return v.is_null() ? std::string("<NULL>") : std::string(v.data(), v.length());
}

// Both tables as text, to tell whether a command changed anything.
std::string Snapshot(const std::string& database = "tavu_db") {
  // Each field is followed by a bar, each row by a newline and each table by "--". A friend
  // without a group reads "def|abc|<NULL>|". Tests search for these exact forms, so a change of
  // layout breaks them. The order by clauses keep two snapshots of the same data equal. Kept lines
  // are not included.
  std::string out;
  for (const char* statement : {"select id, pass from %s.tavu_member order by id",
                                "select id, FID, GROUP_NAME from %s.tavu_flist order by id, FID"}) {
    std::string sql = statement;
    // Replaces the first %s, and each statement has just one. The database name goes in as it is,
    // without quoting.
    sql.replace(sql.find("%s"), 2, database);
    mysqlpp::Query query = AdminConnection().query(sql);
    for (const mysqlpp::Row& row : query.store()) {
      for (size_t i = 0; i < row.size(); ++i) out += Text(row[i]) + "|";
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

// A missing member and a member whose pass is NULL both give nullopt.
std::optional<std::string> StoredPass(const std::string& id) {
  mysqlpp::Query query =
      AdminConnection().query("select pass from tavu_member where id = " + AdminQuote(id));
  const mysqlpp::StoreQueryResult result = query.store();
  if (result.empty() || result[0][0].is_null()) return std::nullopt;
  return Text(result[0][0]);
}

class TavAdminTest : public ::testing::Test {
 protected:
  // Connects this process with the server's settings, so that CheckMemberPassword and AddFriend,
  // called directly by the tests, work on the database that the separate tav-admin process
  // changes.
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    SetDatabaseSettings(ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
  }
  // Clears the tables before each test and not after it, so tests can reuse ids such as "abc"
  // whatever the previous one left behind.
  void SetUp() override {
    AdminExecute("delete from tavu_flist");
    AdminExecute("delete from tavu_member");
    AdminExecute("delete from tavu_kept");
  }
  // A line kept for id from sender, sent at sentAt (seconds since 1970).
  static void AddKept(const std::string& id, const std::string& sender, const std::string& text,
                      long long sentAt) {
    // Writes the row directly, so sender need not be a member: one test keeps a line from "ghi",
    // who was not added.
    AdminExecute(
        "insert into tavu_kept (id, sender, sender_byte, recipient_byte, text, sent_at) values (" +
        AdminQuote(id) + ", " + AdminQuote(sender) + ", 0, 0, " + AdminQuote(text) + ", " +
        std::to_string(sentAt) + ")");
  }
  static std::string KeptCount() {
    // count(*) yields one row even for an empty table, so the first field can be read without a
    // check.
    mysqlpp::Query query = AdminConnection().query("select count(*) from tavu_kept");
    return Text(query.store()[0][0]);
  }
  // Goes through the tool itself, with the password as one line on standard input. A failed
  // assertion leaves this helper, but the calling test carries on.
  static void AddMember(const std::string& id, const std::string& password) {
    const Result r = Admin({"add-member", id}, password + "\n");
    ASSERT_EQ(0, r.status) << r.err;
  }
};

TEST_F(TavAdminTest, InitCreatesTheTablesInAFreshDatabase) {
  AdminExecute("create database fresh_db");
  for (int round = 0; round < 2; ++round) {  // a second init changes nothing
    // The environment setting points the tool at fresh_db although the config file is passed as
    // well.
    const Result r = Admin({"init"}, "", "TAV_DB_NAME=fresh_db");
    EXPECT_EQ(0, r.status) << "round " << round << ": " << r.err;
  }
  mysqlpp::Query query = AdminConnection().query("show tables from fresh_db");
  std::vector<std::string> tables;
  for (const mysqlpp::Row& row : query.store()) tables.push_back(Text(row[0]));
  // The comparison depends on order: the names have to come back alphabetically.
  EXPECT_EQ((std::vector<std::string>{"tavu_flist", "tavu_kept", "tavu_member"}), tables);
  const Result check = Admin({"check"}, "", "TAV_DB_NAME=fresh_db");
  EXPECT_EQ(0, check.status) << check.out << check.err;
  // Nothing between the create and this drop ends the test early, so a failed check still gets
  // here and the name is free for another run.
  AdminExecute("drop database fresh_db");
}

TEST_F(TavAdminTest, AddedMemberLogsInWithAnArgon2idHash) {
  AddMember("abc", "Pw1");
  // CheckMemberPassword gives 1 for a match and -1 for a wrong password; other tests here expect 0
  // for an id that has no member. The second call differs from the first in letter case alone.
  EXPECT_EQ(1, CheckMemberPassword("abc", "Pw1"));
  EXPECT_EQ(-1, CheckMemberPassword("abc", "pw1"));
  const std::optional<std::string> pass = StoredPass("abc");
  ASSERT_TRUE(pass.has_value());
  // Pins the hash parameters as well as the algorithm: version 19, 19456 KiB of memory and 2
  // passes. Changing the hashing cost means changing this prefix.
  EXPECT_EQ(0u, pass->rfind("$argon2id$v=19$m=19456,t=2,", 0)) << *pass;
}

TEST_F(TavAdminTest, SetPasswordReplacesTheOldOne) {
  AddMember("abc", "Pw1");
  const Result r = Admin({"set-password", "abc"}, "Pw2\n");
  ASSERT_EQ(0, r.status) << r.err;
  // Both checks are needed: the new password must work and the old one must stop working.
  EXPECT_EQ(1, CheckMemberPassword("abc", "Pw2"));
  EXPECT_EQ(-1, CheckMemberPassword("abc", "Pw1"));
}

TEST_F(TavAdminTest, RemoveMemberTakesItsFriendRowsAlong) {
  AddMember("abc", "a");
  AddMember("def", "d");
  AddMember("ghi", "g");
  // The rows put abc once in each column, as owner of a list and as a friend in ghi's. The row
  // from def to ghi does not involve abc and has to survive.
  for (const auto& pair :
       {std::make_pair("abc", "def"), std::make_pair("ghi", "abc"), std::make_pair("def", "ghi")}) {
    const Result r = Admin({"add-friend", pair.first, pair.second});
    ASSERT_EQ(0, r.status) << r.err;
  }
  const Result r = Admin({"remove-member", "abc"});
  ASSERT_EQ(0, r.status) << r.err;
  // The result is 0 and not -1, because the member is gone rather than the password wrong.
  EXPECT_EQ(0, CheckMemberPassword("abc", "a"));
  // An id opens its line while an FID stands between two bars, so the two columns need separate
  // searches. The newline put in front lets the first row match too.
  const std::string snapshot = Snapshot();
  // As a whole field only: a password hash may hold "abc" by chance.
  EXPECT_EQ(std::string::npos, ("\n" + snapshot).find("\nabc|")) << snapshot;
  EXPECT_EQ(std::string::npos, snapshot.find("|abc|")) << snapshot;
  EXPECT_NE(std::string::npos, snapshot.find("def|ghi|<NULL>|")) << snapshot;
}

// kept shows a member's kept lines as they will be handed over, clear-kept
// removes them; remove-member takes them along.
TEST_F(TavAdminTest, KeptLinesAreShownAndCleared) {
  AddMember("abc", "a");
  AddMember("def", "d");
  AddKept("abc", "def", "first\tline", 1800000000);  // 2027-01-15 08:00:00 UTC
  // 61 seconds after the first line, so the expected time moves from 08:00:00 to 08:01:01.
  AddKept("abc", "ghi", "second", 1800000061);
  // Has abc as sender, not as owner, so it must neither be listed for abc nor be cleared with
  // abc's lines.
  AddKept("def", "abc", "not abc's", 1800000000);

  Result r = Admin({"kept", "abc"});
  ASSERT_EQ(0, r.status) << r.err;
  // Tabs separate the columns, so the tab inside the first text is shown as \x09 and cannot be
  // taken for a separator.
  EXPECT_EQ(
      "2027-01-15 08:00:00\tdef\tfirst\\x09line\n"
      "2027-01-15 08:01:01\tghi\tsecond\n",
      r.out);
  // The order matters, as each case starts from what the one before left: the clear removes 2
  // lines, after which the list is empty and a second clear reports 0. Having nothing to show or
  // clear is a success, while an unknown member is an error.
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"no such member", {"kept", "xyz"}, 1, "", "tav-admin: no member 'xyz'\n"},
      {"clear no such member", {"clear-kept", "xyz"}, 1, "", "tav-admin: no member 'xyz'\n"},
      {"clear", {"clear-kept", "abc"}, 0, "2 kept lines of abc removed\n", ""},
      {"nothing left", {"kept", "abc"}, 0, "", ""},
      {"clear again", {"clear-kept", "abc"}, 0, "0 kept lines of abc removed\n", ""},
  };
  for (const auto& c : cases) {
    r = Admin(c.args);
    EXPECT_EQ(c.status, r.status) << c.label << ": " << r.err;
    EXPECT_EQ(c.out, r.out) << c.label;
    EXPECT_EQ(c.err, r.err) << c.label;
  }
  EXPECT_EQ("1", KeptCount()) << "def's line stays";

  // def has no friend rows in either direction, so the kept line is the one dependent row the
  // message counts, and it reads "line", not "lines".
  r = Admin({"remove-member", "def"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "removed member def, 0 rows of its friend list and 0 entries for it in other lists, and 1 "
      "kept line\n",
      r.out);
  EXPECT_EQ("0", KeptCount());
}

// An installation older than kept lines: upgrade adds their table (and
// check asks for it until then); a second upgrade leaves it be.
TEST_F(TavAdminTest, UpgradeAddsTheKeptLinesTable) {
  // Puts the database in the older state. The upgrade below has to bring the table back, as SetUp
  // deletes from it before each later test.
  AdminExecute("drop table tavu_kept");
  Result check = Admin({"check"});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.out.find("table tavu_kept missing or unreadable"))
      << check.out;
  EXPECT_NE(std::string::npos, check.out.find("(tav-admin upgrade adds it)\n")) << check.out;

  Result r = Admin({"upgrade"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(
      "table tavu_kept added (lines kept for members who are away)\n"
      "tavu_flist has its primary key (id, FID) already; nothing to do\n",
      r.out);
  AdminExecute("grant select, insert, delete on tavu_kept to 'tav'@'localhost'");
  // The same check that failed before the upgrade must now pass, which ties its result to the
  // table.
  check = Admin({"check"});
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("table tavu_kept present\n")) << check.out;
  AddMember("abc", "a");
  AddKept("abc", "def", "kept", 1800000000);
  EXPECT_EQ("1", KeptCount());

  r = Admin({"upgrade"});
  ASSERT_EQ(0, r.status) << r.err;
  // The line about adding tavu_kept is absent this time, and the row stored in between is still
  // counted, so the table was not created anew.
  EXPECT_EQ("tavu_flist has its primary key (id, FID) already; nothing to do\n", r.out);
  EXPECT_EQ("1", KeptCount()) << "the table is left as it was";
}

TEST_F(TavAdminTest, RefusedCommandsChangeNothing) {
  AddMember("abc", "Pw1");
  AddMember("def", "Pw2");
  ASSERT_EQ(0, Admin({"add-friend", "abc", "def", "grp"}).status);
  // Status 1 is for a well-formed command that is refused for its data. Status 2 is for a wrong
  // command line and for a database that cannot be reached. The 17-byte id and password are one
  // byte over the limit of 16.
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* input;
    int status;
    const char* prefix;
  } cases[] = {
      {"17-byte id", {"add-member", "12345678901234567"}, "pw\n", 1, ""},
      {"empty id", {"add-member", ""}, "pw\n", 1, ""},
      {"existing member", {"add-member", "abc"}, "other\n", 1, ""},
      {"no password on stdin", {"add-member", "new"}, "", 1, ""},
      {"empty password", {"add-member", "new"}, "\n", 1, ""},
      {"17-byte password", {"add-member", "new"}, "12345678901234567\n", 1, ""},
      {"set-password of a missing member", {"set-password", "nobody"}, "pw\n", 1, ""},
      {"remove a missing member", {"remove-member", "nobody"}, "", 1, ""},
      {"friend who is no member", {"add-friend", "abc", "nobody"}, "", 1, ""},
      {"friend already listed", {"add-friend", "abc", "def"}, "", 1, ""},
      {"member as their own friend", {"add-friend", "abc", "abc"}, "", 1, ""},
      {"37-byte group", {"add-friend", "def", "abc", std::string(37, 'g')}, "", 1, ""},
      {"set-group of a pair not listed", {"set-group", "def", "abc", "g"}, "", 1, ""},
      {"unknown command", {"add-user", "x"}, "", 2, ""},
      {"missing argument", {"set-group", "abc", "def"}, "", 2, ""},
      {"unknown option", {"--force", "add-member", "x"}, "pw\n", 2, ""},
      {"database not reachable", {"add-member", "new"}, "pw\n", 2, "TAV_DB_HOST=127.0.0.1:1"},
  };
  // Taken once, after the setup, and compared after each case. A case that did change something
  // would therefore make the later ones fail too; the first label reported is the one to look at.
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    const Result r = Admin(c.args, c.input, c.prefix);
    EXPECT_EQ(c.status, r.status) << c.label << ": " << r.out << r.err;
    EXPECT_NE("", r.err) << c.label << ": says why";
    EXPECT_EQ(before, Snapshot()) << c.label;
  }
  // Passes its own --config, so the usual one is left out. A config file that does not exist
  // counts as status 2, like the command-line errors.
  const Result missingConfig =
      Admin({"--config", PrivateDatabase::Instance().Dir() + "/none.conf", "check"}, "", "", false);
  EXPECT_EQ(2, missingConfig.status);
}

TEST_F(TavAdminTest, ImportPlainHashesPlainTextInPlace) {
  AddMember("hashed", "h");
  // Written directly, since add-member stores hashes and refuses an empty password.
  AdminExecute(
      "insert into tavu_member (id, pass) values ('p1', 'one'), ('p2', 'two'), "
      "('nul', NULL), ('empty', '')");
  // Kept so that the import can be shown to leave an existing hash alone; hashing it a second time
  // would lock the member out.
  const std::string hashedBefore = *StoredPass("hashed");

  Result check = Admin({"check"});
  EXPECT_EQ(1, check.status);
  // Ids are listed one to a line after two spaces. Searching for the whole line keeps an id from
  // matching inside other text. NULL and empty passwords are reported as well, although the import
  // does not fill them.
  for (const char* id : {"p1", "p2", "nul", "empty"})
    EXPECT_NE(std::string::npos, check.out.find(std::string("  ") + id + "\n")) << check.out;
  EXPECT_EQ(std::string::npos, check.out.find("  hashed\n")) << check.out;

  const Result r = Admin({"import-plain"});
  EXPECT_EQ(0, r.status) << r.err;
  // Four rows lack a hash but two are counted: p1 and p2 have text to hash, while the NULL and the
  // empty one are skipped.
  EXPECT_EQ("2 passwords hashed\n", r.out);
  EXPECT_EQ(1, CheckMemberPassword("p1", "one"));
  EXPECT_EQ(1, CheckMemberPassword("p2", "two"));
  EXPECT_EQ(hashedBefore, *StoredPass("hashed"));
  EXPECT_EQ(std::nullopt, StoredPass("nul"));
  // Running it again finds nothing to do, so hashes made by the first run are not hashed once
  // more.
  EXPECT_EQ("0 passwords hashed\n", Admin({"import-plain"}).out);
}

// Rows an older server stored for a member in their own list: add-friend
// refuses to make one, and check names those there are.
TEST_F(TavAdminTest, AMemberIsNotTheirOwnFriend) {
  AddMember("abc", "a");
  AddMember("def", "d");
  const Result refused = Admin({"add-friend", "abc", "abc"});
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("tav-admin: a member cannot be their own friend ('abc')\n", refused.err);
  // Still passes, so the refused command left no row behind.
  EXPECT_EQ(0, Admin({"check"}).status);

  // Two rows pair a member with themselves and the third is an ordinary friendship that must not
  // be counted. def goes in first, yet the report lists abc first.
  AdminExecute(
      "insert into tavu_flist (id, FID, GROUP_NAME) values ('def', 'def', NULL), "
      "('abc', 'abc', 'me'), ('abc', 'def', NULL)");
  Result check = Admin({"check"});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos,
            check.out.find("2 members in their own friend list (tav-admin remove-friend ID ID "
                           "takes the row out):\n  abc\n  def\n"))
      << check.out;
  // Both rows have to go before check passes again. The ordinary row from abc to def stays and
  // raises no complaint.
  ASSERT_EQ(0, Admin({"remove-friend", "abc", "abc"}).status);
  ASSERT_EQ(0, Admin({"remove-friend", "def", "def"}).status);
  check = Admin({"check"});
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_EQ(std::string::npos, check.out.find("own friend list")) << check.out;
}

TEST_F(TavAdminTest, CheckNeverShowsThePassword) {
  const std::string password = ReadAll(PrivateDatabase::Instance().Dir() + "/tav.password");
  // An empty string is found in any text, so without this the search at the end would fail for the
  // wrong reason.
  ASSERT_FALSE(password.empty());
  // Uses the server's config in place of the admin one, because that is where the account tav and
  // its password are set.
  const Result r =
      Admin({"--config", PrivateDatabase::Instance().ServerConfig(), "check"}, "", "", false);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("db_user = tav\n"));
  EXPECT_NE(std::string::npos, r.out.find("db_password = (set)\n"));
  EXPECT_EQ(std::string::npos, (r.out + r.err).find(password));
}

// Passed to Admin as prefix, so that the tool reads its arguments and prints its output as UTF-8.
const char kUtf8[] = "LC_ALL=C.UTF-8";

TEST_F(TavAdminTest, ListsFriendsWithTheirGroups) {
  AddMember("abc", "a");
  AddMember("def", "d");
  AddMember("o'k", "o");
  // The group is typed as three UTF-8 bytes, EA B9 80, and stored as two CP949 bytes, B1 E8. The
  // quote in the friend's id tests the quoting both in the shell and in SQL.
  ASSERT_EQ(0, Admin({"add-friend", "abc", "o'k", "\xEA\xB9\x80"}, "", kUtf8).status);  // 김
  ASSERT_EQ(0, Admin({"add-friend", "abc", "def"}).status);
  ASSERT_EQ(0, Admin({"set-group", "abc", "def", "work"}).status);
  EXPECT_NE(std::string::npos, Snapshot().find("abc|o'k|\xB1\xE8|")) << "stored as CP949";
  const Result r = Admin({"list-friends", "abc"}, "", kUtf8);
  EXPECT_EQ(0, r.status) << r.err;
  // Sorted by friend id and not by the order of adding: o'k was added first but comes second.
  EXPECT_EQ("def\twork\no'k\t\xEA\xB9\x80\n", r.out);
  // A terminal that cannot show it gets the stored bytes.
  EXPECT_EQ("def\twork\no'k\t\\xB1\\xE8\n", Admin({"list-friends", "abc"}, "", "LC_ALL=C").out);
  const Result unknown = Admin({"list-friends", "nobody"});
  EXPECT_EQ(1, unknown.status);
  EXPECT_EQ("tav-admin: no member 'nobody'\n", unknown.err);
}

// Ids are typed in the terminal's encoding and stored as the client sends
// them: CP949 by default, UTF-8 when asked.
TEST_F(TavAdminTest, IdsAreStoredInTheWireEncoding) {
  // Three syllables: 9 bytes in UTF-8 and 6 in CP949, so either form fits the limit of 16.
  const std::string kim = "\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98";  // 김철수 in UTF-8
  const std::string kimCp949 = "\xB1\xE8\xC3\xB6\xBC\xF6";
  Result r = Admin({"add-member", kim}, "pw-kim\n", kUtf8);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("added member " + kim + "\n", r.out);
  // The password check takes the stored bytes as they are, so the id has to be given in CP949 here
  // although it was typed in UTF-8.
  EXPECT_EQ(1, CheckMemberPassword(kimCp949.c_str(), "pw-kim"));
  // The same name is accepted again, because its UTF-8 bytes form a different id from the CP949
  // ones stored before. Two members result, each with its own password.
  r = Admin({"--encoding", "utf-8", "add-member", kim}, "pw-u\n", kUtf8);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1, CheckMemberPassword(kim.c_str(), "pw-u"));
  const std::string snapshot = Snapshot();
  EXPECT_NE(std::string::npos, snapshot.find(kimCp949 + "|$argon2id")) << snapshot;

  // Nine syllables at two bytes each make 18, over the limit of 16. The length is counted in the
  // stored encoding, not in characters.
  const std::string nineSyllables = kim + kim + kim;  // 18 bytes in CP949
  // says is a part of the expected message, so that a refusal for some other reason does not pass.
  // The group case names the same member twice and still expects the encoding message, so that
  // complaint has to come out even for a pair that would be refused anyway.
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* prefix;
    const char* says;
  } cases[] = {
      {"a character CP949 lacks",
       {"add-member", "\xF0\x9F\x98\x80"},
       kUtf8,
       "cannot be sent in CP949"},
      {"18 bytes in CP949", {"add-member", nineSyllables}, kUtf8, "must be 1 to 16 bytes"},
      {"empty id", {"add-member", ""}, kUtf8, "must be 1 to 16 bytes"},
      {"not valid in the locale", {"add-member", "\xB1\xE8"}, kUtf8, "not valid"},
      {"Hangul typed in an ASCII locale", {"add-member", kim}, "LC_ALL=C", "not valid"},
      {"a group CP949 lacks",
       {"add-friend", kim, kim, "\xF0\x9F\x98\x80"},
       kUtf8,
       "cannot be sent"},
      {"an encoding the wire does not speak",
       {"--encoding", "latin1", "list-members"},
       kUtf8,
       "cp949 or utf-8"},
  };
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    const Result refused = Admin(c.args, "pw\n", c.prefix);
    // The unsupported encoding is a mistake in an option and gives 2; the other cases are refused
    // values and give 1.
    EXPECT_EQ(std::string(c.label) == "an encoding the wire does not speak" ? 2 : 1, refused.status)
        << c.label << ": " << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(c.says)) << c.label << ": " << refused.err;
    EXPECT_EQ(before, Snapshot()) << c.label;
  }
}

TEST_F(TavAdminTest, RemoveFriendTakesThePairOut) {
  AddMember("abc", "a");
  AddMember("def", "d");
  ASSERT_EQ(0, Admin({"add-friend", "abc", "def"}).status);
  ASSERT_EQ(0, Admin({"add-friend", "def", "abc"}).status);
  // Inserted directly, because add-friend refuses someone who is not a member. It stands for a row
  // whose friend no longer exists.
  AdminExecute("insert into tavu_flist (id, FID) values ('abc', 'gone')");
  Result r = Admin({"remove-friend", "abc", "def"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("removed def from the list of abc\n", r.out);
  r = Admin({"remove-friend", "abc", "gone"});
  EXPECT_EQ(0, r.status) << "a friend who is no member any more: " << r.err;
  const std::string snapshot = Snapshot();
  // Cuts off the member table, whose hashes differ from run to run, and compares the friend table
  // exactly. The row from def to abc must remain: a pair has a direction, and removing one leaves
  // its reverse.
  EXPECT_EQ("--\ndef|abc|<NULL>|\n--\n", snapshot.substr(snapshot.find("--\n")))
      << "only that pair";
  // The pair is already gone, so a second removal is an error and not a silent success.
  r = Admin({"remove-friend", "abc", "def"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("tav-admin: def is not in the list of abc\n", r.err);
}

// An older friend-list table without its key: check says so and names the
// pairs stored twice; upgrade keeps one row each and adds the key.
TEST_F(TavAdminTest, UpgradeRemovesDuplicatesAndAddsTheKey) {
  AdminExecute("alter table tavu_flist drop primary key");
  // The destructor also runs when an ASSERT leaves the test early, so later tests get the table
  // back with its key. Rows are deleted first, since duplicates would keep the key from being
  // added, and the key is added just when it is missing, because a successful upgrade has already
  // done so.
  struct Restore {
    ~Restore() {
      AdminExecute("delete from tavu_flist");
      mysqlpp::Query query =
          AdminConnection().query("show keys from tavu_flist where Key_name = 'PRIMARY'");
      if (query.store().empty()) AdminExecute("alter table tavu_flist add primary key (id, FID)");
    }
  } restore;
  AddMember("abc", "a");
  AddMember("def", "d");
  // Six rows for three pairs: abc with def three times, def with abc twice and abc with ghi once.
  // The row with a group stands between two without, so keeping simply the first or the last would
  // lose 'work'.
  AdminExecute(
      "insert into tavu_flist (id, FID, GROUP_NAME) values ('abc', 'def', NULL), "
      "('abc', 'def', 'work'), ('abc', 'def', NULL), ('def', 'abc', NULL), "
      "('def', 'abc', NULL), ('abc', 'ghi', NULL)");

  // check counts the pairs stored more than once, here 2, and gives the rows of each. upgrade
  // counts the rows it removes, here 3.
  Result check = Admin({"check"});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.out.find("table tavu_flist has no primary key on (id, FID)"))
      << check.out;
  EXPECT_NE(std::string::npos,
            check.out.find("2 friends stored more than once in tavu_flist (tav-admin upgrade keeps "
                           "one row each):\n  abc\tdef\t3 rows\n  def\tabc\t2 rows\n"))
      << check.out;

  const Result r = Admin({"upgrade"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // Six rows less one for each of the three pairs leaves 3 to remove. A row with a group wins over
  // rows without; where no row has one, as with def and abc, either will do. The pair stored once
  // is not mentioned.
  EXPECT_EQ(
      "removed a second row of def in the list of abc (no group; kept the row with group 'work')\n"
      "removed a second row of def in the list of abc (no group; kept the row with group 'work')\n"
      "removed a second row of abc in the list of def (no group; kept the row with no group)\n"
      "3 duplicate rows removed; primary key (id, FID) added to tavu_flist\n",
      r.out);
  const std::string snapshot = Snapshot();
  // Starting and ending the text with "--" compares the entire friend table, so a row too many
  // would show.
  EXPECT_NE(std::string::npos,
            snapshot.find("--\nabc|def|work|\nabc|ghi|<NULL>|\ndef|abc|<NULL>|\n--\n"))
      << snapshot;
  check = Admin({"check"});
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("table tavu_flist has its primary key (id, FID)\n"));
  EXPECT_EQ("tavu_flist has its primary key (id, FID) already; nothing to do\n",
            Admin({"upgrade"}).out);
  // The server's add now refuses a second row.
  EXPECT_EQ(0, AddFriend("abc", "def"));
}

TEST_F(TavAdminTest, VersionAndHelp) {
  // Help and version are run without a config file and must still succeed.
  const Result overview = Admin({"--help"}, "", "", false);
  EXPECT_EQ(0, overview.status);
  // The newline and two spaces before each name, and the two spaces after, match an entry of the
  // command list and not a mention of the word elsewhere in the text.
  for (const char* line : {"\n  remove-friend ID FID  ", "\n  upgrade  ", "\n  list-friends ID  ",
                           "\n  kept ID  ", "\n  clear-kept ID  "})
    EXPECT_NE(std::string::npos, overview.out.find(line)) << line << "\n" << overview.out;
  const Result version = Admin({"--version"}, "", "", false);
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("tav-admin ") + TAV_PROJECT_VERSION + "\n", version.out);
  // --help after a command prints that command's usage with status 0, even though the id it
  // normally needs is absent.
  const Result help = Admin({"remove-member", "--help"}, "", "", false);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.rfind("usage: tav-admin [--config FILE] [--moderate] remove-member ID", 0))
      << help.out;
}

}  // namespace
