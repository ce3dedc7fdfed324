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
#include "db/member_store.h"
#include "tests/db/private_database.h"

namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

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
  const std::string dir = TheDatabase().Dir();
  std::ofstream(dir + "/admin.in", std::ios::binary) << input;
  std::string line = prefix + " " + ShellQuoted(TAV_ADMIN_BINARY);
  if (withConfig) line += " --config " + ShellQuoted(TheDatabase().AdminConfig());
  for (const std::string& a : args) line += " " + ShellQuoted(a);
  line += " <" + ShellQuoted(dir + "/admin.in") + " >" + ShellQuoted(dir + "/admin.out") + " 2>" +
          ShellQuoted(dir + "/admin.err");
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(dir + "/admin.out"),
          ReadAll(dir + "/admin.err")};
}

std::string Text(const mysqlpp::String& v) {
  return v.is_null() ? std::string("<NULL>") : std::string(v.data(), v.length());
}

// Both tables as text, to tell whether a command changed anything.
std::string Snapshot(const std::string& database = "tavu_db") {
  std::string out;
  for (const char* statement : {"select id, pass from %s.tavu_member order by id",
                                "select id, FID, GROUP_NAME from %s.tavu_flist order by id, FID"}) {
    std::string sql = statement;
    sql.replace(sql.find("%s"), 2, database);
    mysqlpp::Query query = TheDatabase().Admin().query(sql);
    for (const mysqlpp::Row& row : query.store()) {
      for (size_t i = 0; i < row.size(); ++i) out += Text(row[i]) + "|";
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

std::optional<std::string> StoredPass(const std::string& id) {
  PrivateDatabase& db = TheDatabase();
  mysqlpp::Query query = db.Admin().query("select pass from tavu_member where id = " + db.Quote(id));
  const mysqlpp::StoreQueryResult result = query.store();
  if (result.empty() || result[0][0].is_null()) return std::nullopt;
  return Text(result[0][0]);
}

class TavAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitPasswordHashing());
    SetDatabaseSettings(TheDatabase().ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
  }
  void SetUp() override {
    TheDatabase().AdminExecute("delete from tavu_flist");
    TheDatabase().AdminExecute("delete from tavu_member");
  }
  static void AddMember(const std::string& id, const std::string& password) {
    const Result r = Admin({"add-member", id}, password + "\n");
    ASSERT_EQ(0, r.status) << r.err;
  }
};

TEST_F(TavAdminTest, InitCreatesTheTablesInAFreshDatabase) {
  TheDatabase().AdminExecute("create database fresh_db");
  for (int round = 0; round < 2; ++round) {  // a second init changes nothing
    const Result r = Admin({"init"}, "", "TAV_DB_NAME=fresh_db");
    EXPECT_EQ(0, r.status) << "round " << round << ": " << r.err;
  }
  mysqlpp::Query query = TheDatabase().Admin().query("show tables from fresh_db");
  std::vector<std::string> tables;
  for (const mysqlpp::Row& row : query.store()) tables.push_back(Text(row[0]));
  EXPECT_EQ((std::vector<std::string>{"tavu_flist", "tavu_member"}), tables);
  const Result check = Admin({"check"}, "", "TAV_DB_NAME=fresh_db");
  EXPECT_EQ(0, check.status) << check.out << check.err;
  TheDatabase().AdminExecute("drop database fresh_db");
}

TEST_F(TavAdminTest, AddedMemberLogsInWithAnArgon2idHash) {
  AddMember("abc", "Pw1");
  EXPECT_EQ(1, CheckMemberPassword("abc", "Pw1"));
  EXPECT_EQ(-1, CheckMemberPassword("abc", "pw1"));
  const std::optional<std::string> pass = StoredPass("abc");
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(0u, pass->rfind("$argon2id$v=19$m=19456,t=2,", 0)) << *pass;
}

TEST_F(TavAdminTest, SetPasswordReplacesTheOldOne) {
  AddMember("abc", "Pw1");
  const Result r = Admin({"set-password", "abc"}, "Pw2\n");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1, CheckMemberPassword("abc", "Pw2"));
  EXPECT_EQ(-1, CheckMemberPassword("abc", "Pw1"));
}

TEST_F(TavAdminTest, RemoveMemberTakesItsFriendRowsAlong) {
  AddMember("abc", "a");
  AddMember("def", "d");
  AddMember("ghi", "g");
  for (const auto& pair : {std::make_pair("abc", "def"), std::make_pair("ghi", "abc"),
                           std::make_pair("def", "ghi")}) {
    const Result r = Admin({"add-friend", pair.first, pair.second});
    ASSERT_EQ(0, r.status) << r.err;
  }
  const Result r = Admin({"remove-member", "abc"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0, CheckMemberPassword("abc", "a"));
  const std::string snapshot = Snapshot();
  EXPECT_EQ(std::string::npos, snapshot.find("abc")) << snapshot;
  EXPECT_NE(std::string::npos, snapshot.find("def|ghi|<NULL>|")) << snapshot;
}

TEST_F(TavAdminTest, RefusedCommandsChangeNothing) {
  AddMember("abc", "Pw1");
  AddMember("def", "Pw2");
  ASSERT_EQ(0, Admin({"add-friend", "abc", "def", "grp"}).status);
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
      {"37-byte group", {"add-friend", "def", "abc", std::string(37, 'g')}, "", 1, ""},
      {"set-group of a pair not listed", {"set-group", "def", "abc", "g"}, "", 1, ""},
      {"unknown command", {"add-user", "x"}, "", 2, ""},
      {"missing argument", {"set-group", "abc", "def"}, "", 2, ""},
      {"unknown option", {"--force", "add-member", "x"}, "pw\n", 2, ""},
      {"database not reachable", {"add-member", "new"}, "pw\n", 2, "TAV_DB_HOST=127.0.0.1:1"},
  };
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    const Result r = Admin(c.args, c.input, c.prefix);
    EXPECT_EQ(c.status, r.status) << c.label << ": " << r.out << r.err;
    EXPECT_NE("", r.err) << c.label << ": says why";
    EXPECT_EQ(before, Snapshot()) << c.label;
  }
  const Result missingConfig = Admin({"--config", TheDatabase().Dir() + "/none.conf", "check"}, "",
                                     "", false);
  EXPECT_EQ(2, missingConfig.status);
}

TEST_F(TavAdminTest, ImportPlainHashesPlainTextInPlace) {
  PrivateDatabase& db = TheDatabase();
  AddMember("hashed", "h");
  db.AdminExecute("insert into tavu_member (id, pass) values ('p1', 'one'), ('p2', 'two'), "
                  "('nul', NULL), ('empty', '')");
  const std::string hashedBefore = *StoredPass("hashed");

  Result check = Admin({"check"});
  EXPECT_EQ(1, check.status);
  for (const char* id : {"p1", "p2", "nul", "empty"})
    EXPECT_NE(std::string::npos, check.out.find(std::string("  ") + id + "\n")) << check.out;
  EXPECT_EQ(std::string::npos, check.out.find("  hashed\n")) << check.out;

  const Result r = Admin({"import-plain"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2 passwords hashed\n", r.out);
  EXPECT_EQ(1, CheckMemberPassword("p1", "one"));
  EXPECT_EQ(1, CheckMemberPassword("p2", "two"));
  EXPECT_EQ(hashedBefore, *StoredPass("hashed"));
  EXPECT_EQ(std::nullopt, StoredPass("nul"));
  EXPECT_EQ("0 passwords hashed\n", Admin({"import-plain"}).out);
}

TEST_F(TavAdminTest, CheckNeverShowsThePassword) {
  const std::string password = ReadAll(TheDatabase().Dir() + "/tav.password");
  ASSERT_FALSE(password.empty());
  const Result r = Admin({"--config", TheDatabase().ServerConfig(), "check"}, "", "", false);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("db_user = tav\n"));
  EXPECT_NE(std::string::npos, r.out.find("db_password = (set)\n"));
  EXPECT_EQ(std::string::npos, (r.out + r.err).find(password));
}

TEST_F(TavAdminTest, ListsFriendsWithTheirGroups) {
  AddMember("abc", "a");
  AddMember("def", "d");
  AddMember("o'k", "o");
  ASSERT_EQ(0, Admin({"add-friend", "abc", "def"}).status);
  ASSERT_EQ(0, Admin({"add-friend", "abc", "o'k", "\xB1\xE8"}).status);
  ASSERT_EQ(0, Admin({"set-group", "abc", "def", "work"}).status);
  const Result r = Admin({"list-friends", "abc"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("def\twork\no'k\t\\xB1\\xE8\n", r.out);
}

TEST_F(TavAdminTest, VersionAndHelp) {
  const Result version = Admin({"--version"}, "", "", false);
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("tav-admin ") + TAV_PROJECT_VERSION + "\n", version.out);
  const Result help = Admin({"remove-member", "--help"}, "", "", false);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.rfind("usage: tav-admin [--config FILE] [--moderate] remove-member ID", 0))
      << help.out;
}

}  // namespace
