/*
 * Checks ConnectDatabase against a private database server: which settings let it connect, what it
 * prints, and what state the connection is in afterwards. Each test takes the settings from
 * ServerSettings, hands them over with SetDatabaseSettings and then connects, in that order,
 * because ConnectDatabase takes no arguments. The settings and databaseConnection are shared by
 * the whole program, so one connect follows another on the same object and each has to work
 * whatever the previous one left behind.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/database_connection.h"
#include "tests/db/database_test_support.h"

namespace {

struct ConnectCase {
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the server's
  // directory is therefore passed in.
  void (*change)(DatabaseSettings&, const std::string& dir);
  // What ConnectDatabase returns: 1 when connected, 0 when not.
  int want;
};

TEST(ConnectDatabaseTest, ConnectsOnlyWithRightSettingsAndPrintsNothing) {
  const ConnectCase cases[] = {
      {"server settings", [](DatabaseSettings&, const std::string&) {}, 1},
      {"wrong password", [](DatabaseSettings& s, const std::string&) { s.db_password += "x"; }, 0},
      {"empty password", [](DatabaseSettings& s, const std::string&) { s.db_password.clear(); }, 0},
      {"unknown user", [](DatabaseSettings& s, const std::string&) { s.db_user = "nobody"; }, 0},
      {"unknown database",
       [](DatabaseSettings& s, const std::string&) { s.db_name = "no_such_db"; }, 0},
      {"no socket there",
       [](DatabaseSettings& s, const std::string& dir) { s.db_host = dir + "/nothing.sock"; }, 0},
      {"nothing listening on TCP",
       [](DatabaseSettings& s, const std::string&) { s.db_host = "127.0.0.1:1"; }, 0},
      {"right again after failures", [](DatabaseSettings&, const std::string&) {}, 1},
  };
  const DatabaseSettings good = ServerSettings();
  for (const ConnectCase& c : cases) {
    // Starts again from the good settings, so a change made for one row does not reach the next.
    // The last row relies on this to show that failures do not block a later connect.
    DatabaseSettings settings = good;
    c.change(settings, PrivateDatabase::Instance().Dir());
    SetDatabaseSettings(settings);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int got = ConnectDatabase();
    // Both captures end before the checks, since a failed check prints its own message, which
    // would otherwise be swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.want, got) << c.label;
    EXPECT_EQ("", out) << c.label;
    EXPECT_EQ("", err) << c.label;
  }
}

// Options hold only for the connect they precede; a second ConnectDatabase
// must set them again.
TEST(ConnectDatabaseTest, EveryConnectUsesTheBinaryCharsetAndSelectsTheDatabase) {
  SetDatabaseSettings(ServerSettings());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(1, ConnectDatabase());
    // Held for the query and the reading of its result, and released at the end of the round,
    // before ConnectDatabase is called again.
    MutexLock lock(databaseLock);
    mysqlpp::Query query = databaseConnection.query("select @@character_set_client, database()");
    const mysqlpp::StoreQueryResult result = query.store();
    ASSERT_EQ(1u, result.num_rows());
    EXPECT_EQ("binary", std::string(result[0][0].data(), result[0][0].length()))
        << "round " << round;
    EXPECT_EQ("tavu_db", std::string(result[0][1].data(), result[0][1].length()))
        << "round " << round;
  }
}

}  // namespace
