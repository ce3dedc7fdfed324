/*
 * Checks how settings are read from file text, from a file on disk and from TAV_ variables, and
 * what message a refused value gives. Most tests are tables: a row goes through ParseSettings into
 * a fresh DatabaseSettings, the environment functions may then write over it, and the fields or
 * the error text are compared with the row. Environment variables belong to the whole process, so
 * the SettingsTest fixture clears a fixed list of them, and a test that sets others unsets those
 * itself. SettingsFileTest adds a temporary directory for LoadSettingsFile.
 */
#include "db/database_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

// The variables the fixture clears around a test. A test that sets one outside this list, such as
// TAV_TRUSTED_PROXIES or TAV_CLUSTER_URL, has to unset it itself, or the value stays for later
// tests in the same process.
const char* const kVariables[] = {"TAV_DB_NAME",         "TAV_DB_HOST",        "TAV_DB_USER",
                                  "TAV_DB_PASSWORD",     "TAV_TLS_PORT",       "TAV_TLS_BIND",
                                  "TAV_TLS_CERTIFICATE", "TAV_TLS_KEY",        "TAV_MAX_SESSIONS",
                                  "TAV_DB_CONNECTIONS",  "TAV_PASSWORD_CHECKS"};

// Fills only the four database fields. The rest keep their defaults, so max_sessions and
// db_connections are expected to be 10 and 1 wherever a result of Make goes to ExpectSettings.
DatabaseSettings Make(const std::string& name, const std::string& host, const std::string& user,
                      const std::string& password) {
  DatabaseSettings s;
  s.db_name = name;
  s.db_host = host;
  s.db_user = user;
  s.db_password = password;
  return s;
}

// Compares these six fields and no others; a test about tls_port or cluster_url needs checks of
// its own. EXPECT lets the remaining fields be compared after a mismatch, and the caller's
// SCOPED_TRACE tells which row it was.
void ExpectSettings(const DatabaseSettings& want, const DatabaseSettings& got) {
  EXPECT_EQ(want.db_name, got.db_name);
  EXPECT_EQ(want.db_host, got.db_host);
  EXPECT_EQ(want.db_user, got.db_user);
  EXPECT_EQ(want.db_password, got.db_password);
  EXPECT_EQ(want.max_sessions, got.max_sessions);
  EXPECT_EQ(want.db_connections, got.db_connections);
}

class SettingsTest : public ::testing::Test {
 protected:
  // A developer's own TAV_DB_* must not leak into the cases.
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

// Pins what a settings object holds before any file or variable is read. The tables below rely on
// these values: a text that names only db_host is expected to leave "tavu_db", "root" and "" in
// the other three.
TEST_F(SettingsTest, DefaultsAreTheLocalRootDatabase) {
  ExpectSettings(Make("tavu_db", "localhost", "root", ""), DatabaseSettings());
}

// A text that must be accepted and the settings it must give. The password in want counts only if
// the text contains db_password; for other rows the test puts its own starting password there.
struct GoodCase {
  const char* label;
  const char* text;
  DatabaseSettings want;
};

TEST_F(SettingsTest, ParsesFileText) {
  const DatabaseSettings defaults;
  // The byte-order mark stands in a literal of its own where db_name follows. A hex escape takes
  // in every hex digit after it, and 'd' and 'b' are hex digits, so in one literal \xBF would run
  // on into the name.
  const GoodCase cases[] = {
      {"empty text keeps everything", "", defaults},
      {"only comments and blank lines", "# a comment\n\n   # indented comment\n\t\n", defaults},
      {"all four", "db_name = n\ndb_host = /tmp/x/mysqld.sock\ndb_user = u\ndb_password = p\n",
       Make("n", "/tmp/x/mysqld.sock", "u", "p")},
      {"one setting keeps the rest", "db_host = 127.0.0.1:3307",
       Make("tavu_db", "127.0.0.1:3307", "root", "")},
      {"whitespace around name and value", "  db_user\t=\t  tav  \n",
       Make("tavu_db", "localhost", "tav", "")},
      {"CRLF line ends", "db_name = a\r\ndb_user = b\r\n", Make("a", "localhost", "b", "")},
      {"no spaces at all", "db_name=x", Make("x", "localhost", "root", "")},
      {"# inside a value is part of it", "db_password = a#b#",
       Make("tavu_db", "localhost", "root", "a#b#")},
      {"a byte-order mark before the first setting",
       "\xEF\xBB\xBF"
       "db_name = bom\n",
       Make("bom", "localhost", "root", "")},
      {"a byte-order mark before a comment", "\xEF\xBB\xBF# c\ndb_user = u\n",
       Make("tavu_db", "localhost", "u", "")},
      {"= in a value", "db_password = a=b=", Make("tavu_db", "localhost", "root", "a=b=")},
      {"empty password", "db_password =\n", defaults},
      {"the later line wins", "db_name = one\ndb_name = two\n",
       Make("two", "localhost", "root", "")},
      {"no newline at the end", "db_user = last", Make("tavu_db", "localhost", "last", "")},
  };
  for (const GoodCase& c : cases) {
    DatabaseSettings got;
    // No default has this password, so a field the parser left alone can be told from one it set
    // back to its default.
    got.db_password = "set before";
    std::string error;
    // ASSERT ends the test at the first refused row, since the fields of a refused text say
    // nothing about the row's want.
    ASSERT_TRUE(ParseSettings(c.text, "t.conf", got, error)) << c.label << ": " << error;
    DatabaseSettings want = c.want;
    // A text that never names db_password must leave "set before" in place. "db_password =\n" does
    // name it, so there the empty password from defaults stays in want, which shows that an empty
    // value is written and not skipped.
    if (std::string(c.text).find("db_password") == std::string::npos)
      want.db_password = "set before";
    SCOPED_TRACE(c.label);
    ExpectSettings(want, got);
  }
}

// Every setting a file may name, as the error for an unknown one lists them.
#define KNOWN_SETTINGS                                                                             \
  "db_name, db_host, db_user, db_password, login_timeout, max_pending_per_address, "               \
  "login_failures_per_minute, max_waiting_per_address, max_waiting, max_handshakes, "              \
  "max_sessions, db_connections, password_checks, send_timeout, max_pending, tls_port, tls_bind, " \
  "tls_certificate, "                                                                              \
  "tls_key, web_port, web_bind, web_origins, cluster_url, cluster_name, node_name, "               \
  "cluster_user, cluster_password, cluster_token, console, metrics_port, metrics_bind, presence, " \
  "offline_lines, "                                                                                \
  "offline_days, "                                                                                 \
  "trusted_proxies, control_socket, notice_sender"

// A text that must be refused. The file name at the start of error is the one the test passes to
// ParseSettings, so rows can be used only with the name they were written for.
struct BadCase {
  const char* label;
  const char* text;
  const char* error;  // the whole message
};

TEST_F(SettingsTest, RejectsBadLinesNamingFileAndLine) {
  const BadCase cases[] = {
      {"unknown setting", "db_name = a\n\ndb_port = 3306\n",
       "my.conf:3: unknown setting 'db_port' (known: " KNOWN_SETTINGS ")"},
      {"names are case sensitive", "DB_NAME = a",
       "my.conf:1: unknown setting 'DB_NAME' (known: " KNOWN_SETTINGS ")"},
      {"no name", "# c\n= value\n", "my.conf:2: unknown setting '' (known: " KNOWN_SETTINGS ")"},
      {"a line without =", "db_name = a\ndb_user tav\n", "my.conf:2: expected `name = value`"},
      {"a # after a blank reads like a comment", "db_name = a\ndb_host = localhost  # the socket\n",
       "my.conf:2: a '#' after a blank in the value of db_host (comments go on a line of their "
       "own; a password holding ' #' goes in TAV_DB_PASSWORD)"},
      {"a tab before the #", "db_password = p\t#x",
       "my.conf:1: a '#' after a blank in the value of db_password (comments go on a line of their "
       "own; a password holding ' #' goes in TAV_DB_PASSWORD)"},
      {"a byte-order mark only at the very start",
       "db_name = a\n\xEF\xBB\xBF"
       "db_user = u\n",
       "my.conf:2: unknown setting '\xEF\xBB\xBF"
       "db_user' (known: " KNOWN_SETTINGS ")"},
      // A password pasted alone on a line must not end up in the message.
      {"a bare word is not echoed", "db_user = tav\nhunter2\n",
       "my.conf:2: expected `name = value`"},
  };
  for (const BadCase& c : cases) {
    // Starts from the defaults so that a half-applied text shows. Several rows have a good
    // "db_name = a" before the bad line, and a parser that stored values as it went would leave
    // "a" behind.
    DatabaseSettings got;
    std::string error;
    EXPECT_FALSE(ParseSettings(c.text, "my.conf", got, error)) << c.label;
    // The whole message is compared, so adding a setting, or listing the known ones in another
    // order, means changing KNOWN_SETTINGS as well.
    EXPECT_EQ(c.error, error) << c.label;
    SCOPED_TRACE(c.label);
    ExpectSettings(DatabaseSettings(), got);  // nothing taken from a bad text
  }
}

struct EnvCase {
  const char* label;
  // Variable names with their values. A name left out is unset and must change nothing, while a
  // name with "" is set but empty and must overwrite the file's value.
  std::map<std::string, std::string> environment;
  DatabaseSettings want;
};

TEST_F(SettingsTest, EnvironmentOverridesFileValues) {
  const DatabaseSettings file = Make("fname", "fhost", "fuser", "fpass");
  const EnvCase cases[] = {
      {"nothing set", {}, file},
      {"all four",
       {{"TAV_DB_NAME", "en"},
        {"TAV_DB_HOST", "eh"},
        {"TAV_DB_USER", "eu"},
        {"TAV_DB_PASSWORD", "ep"}},
       Make("en", "eh", "eu", "ep")},
      {"host only",
       {{"TAV_DB_HOST", "/run/x.sock"}},
       Make("fname", "/run/x.sock", "fuser", "fpass")},
      {"set but empty clears the password",
       {{"TAV_DB_PASSWORD", ""}},
       Make("fname", "fhost", "fuser", "")},
  };
  for (const EnvCase& c : cases) {
    // The fixture clears the variables once for the test, not for each row. Without this, the row
    // "host only" would still see TAV_DB_NAME and the others from "all four".
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [name, value] : c.environment) setenv(name.c_str(), value.c_str(), 1);
    // Each row works on a copy, so the values of file are the starting point every time.
    DatabaseSettings got = file;
    ApplySettingsEnvironment(got);
    SCOPED_TRACE(c.label);
    ExpectSettings(c.want, got);
  }
}

// Follows six limits through their defaults, a file, refused values and the environment. They are
// read from variables by ApplyLimitsEnvironment, a separate call from ApplySettingsEnvironment.
TEST_F(SettingsTest, ConnectionLimitsAreWholeNumbers) {
  const DatabaseSettings defaults;
  EXPECT_EQ(defaults.login_timeout, 30);
  EXPECT_EQ(defaults.max_pending_per_address, 4);
  EXPECT_EQ(defaults.login_failures_per_minute, 10);
  EXPECT_EQ(defaults.max_waiting_per_address, 64);
  EXPECT_EQ(defaults.max_waiting, 1024);
  EXPECT_EQ(defaults.max_handshakes, 256);

  DatabaseSettings got;
  std::string error;
  // 0 and 1000000 are the two ends of the range that the errors below name, and both are accepted.
  // One line has no blanks around its '=' to show that numbers are split from names like any other
  // value.
  ASSERT_TRUE(
      ParseSettings("login_timeout = 0\nmax_pending_per_address=12\n"
                    "login_failures_per_minute = 1000000\nmax_waiting_per_address = 0\n"
                    "max_waiting = 7\nmax_handshakes = 9\n",
                    "t.conf", got, error))
      << error;
  EXPECT_EQ(got.login_timeout, 0);
  EXPECT_EQ(got.max_pending_per_address, 12);
  EXPECT_EQ(got.login_failures_per_minute, 1000000);
  EXPECT_EQ(got.max_waiting_per_address, 0);
  EXPECT_EQ(got.max_waiting, 7);
  EXPECT_EQ(got.max_handshakes, 9);

  const BadCase bad[] = {
      {"empty", "login_timeout =",
       "t.conf:1: 'login_timeout' must be a whole number from 0 to 1000000, not ''"},
      {"negative", "login_timeout = -1",
       "t.conf:1: 'login_timeout' must be a whole number from 0 to 1000000, not '-1'"},
      {"too large", "max_pending_per_address = 1000001",
       "t.conf:1: 'max_pending_per_address' must be a whole number from 0 to 1000000, not "
       "'1000001'"},
      {"not a number", "\nlogin_failures_per_minute = 10x",
       "t.conf:2: 'login_failures_per_minute' must be a whole number from 0 to 1000000, not '10x'"},
  };
  for (const BadCase& c : bad) {
    // A new object for each row, so a value taken from an earlier text could not hide here; after
    // a refusal login_timeout must still be the default 30.
    DatabaseSettings untouched;
    EXPECT_FALSE(ParseSettings(c.text, "t.conf", untouched, error)) << c.label;
    EXPECT_EQ(c.error, error) << c.label;
    EXPECT_EQ(untouched.login_timeout, 30) << c.label;
  }

  // None of these is in kVariables, so the fixture does not clear them and the loop at the end of
  // the test does.
  const char* const variables[] = {"TAV_LOGIN_TIMEOUT",
                                   "TAV_MAX_PENDING_PER_ADDRESS",
                                   "TAV_LOGIN_FAILURES_PER_MINUTE",
                                   "TAV_MAX_WAITING_PER_ADDRESS",
                                   "TAV_MAX_WAITING",
                                   "TAV_MAX_HANDSHAKES"};
  setenv("TAV_LOGIN_TIMEOUT", "5", 1);
  setenv("TAV_LOGIN_FAILURES_PER_MINUTE", "0", 1);
  setenv("TAV_MAX_WAITING_PER_ADDRESS", "3", 1);
  setenv("TAV_MAX_WAITING", "30", 1);
  setenv("TAV_MAX_HANDSHAKES", "0", 1);
  DatabaseSettings fromEnvironment;
  EXPECT_TRUE(ApplyLimitsEnvironment(fromEnvironment, error)) << error;
  EXPECT_EQ(fromEnvironment.login_timeout, 5);
  // TAV_MAX_PENDING_PER_ADDRESS has not been set yet, so the default 4 must survive while the
  // other five change.
  EXPECT_EQ(fromEnvironment.max_pending_per_address, 4);
  EXPECT_EQ(fromEnvironment.login_failures_per_minute, 0);
  EXPECT_EQ(fromEnvironment.max_waiting_per_address, 3);
  EXPECT_EQ(fromEnvironment.max_waiting, 30);
  EXPECT_EQ(fromEnvironment.max_handshakes, 0);
  // The other five variables are still set to good values, so this shows that one bad variable is
  // enough to fail the call. The message begins with the variable's name where a file error has
  // the file and line.
  setenv("TAV_MAX_PENDING_PER_ADDRESS", "four", 1);
  EXPECT_FALSE(ApplyLimitsEnvironment(fromEnvironment, error));
  EXPECT_EQ(error,
            "TAV_MAX_PENDING_PER_ADDRESS: 'max_pending_per_address' must be a whole number from 0 "
            "to 1000000, not 'four'");
  for (const char* v : variables) unsetenv(v);
}

TEST_F(SettingsTest, TlsSettingsComeFromTheFileThenTheEnvironment) {
  DatabaseSettings got;
  std::string error;
  // The '#' in k#1.pem has no blank before it, so it belongs to the value. With a blank in front,
  // the line would be refused.
  ASSERT_TRUE(
      ParseSettings("tls_port = 6697\ntls_bind = 127.0.0.1\n"
                    "tls_certificate = /etc/tav/fullchain.pem\ntls_key = /etc/tav/k#1.pem\n",
                    "my.conf", got, error))
      << error;
  // The port is held as text, which lets the empty string stand for a port that is off.
  EXPECT_EQ("6697", got.tls_port);
  EXPECT_EQ("127.0.0.1", got.tls_bind);
  EXPECT_EQ("/etc/tav/fullchain.pem", got.tls_certificate);
  EXPECT_EQ("/etc/tav/k#1.pem", got.tls_key);
  // Only two of the four variables are set, so tls_bind has to keep what the file gave it. All
  // four are in kVariables and need no unsetenv here.
  setenv("TAV_TLS_PORT", "7000", 1);
  setenv("TAV_TLS_KEY", "/run/key.pem", 1);
  ApplySettingsEnvironment(got);
  EXPECT_EQ("7000", got.tls_port);
  EXPECT_EQ("127.0.0.1", got.tls_bind);
  EXPECT_EQ("/run/key.pem", got.tls_key);
  // Unset, the TLS port is off.
  EXPECT_EQ("", DatabaseSettings().tls_port);
}

TEST_F(SettingsTest, TrustedProxiesComeFromTheFileThenTheEnvironment) {
  // This variable is not in kVariables, so the test clears it at both ends.
  unsetenv("TAV_TRUSTED_PROXIES");
  EXPECT_EQ("", DatabaseSettings().trusted_proxies) << "none trusted unless set";
  DatabaseSettings got;
  std::string error;
  ASSERT_TRUE(ParseSettings("trusted_proxies = 10.0.0.5, 10.1.0.0/16\n", "p.conf", got, error))
      << error;
  // The list is kept as written, with the blank after the comma; at this stage it is one string
  // and is not split into addresses.
  EXPECT_EQ("10.0.0.5, 10.1.0.0/16", got.trusted_proxies);
  setenv("TAV_TRUSTED_PROXIES", "192.0.2.1", 1);
  ApplySettingsEnvironment(got);
  EXPECT_EQ("192.0.2.1", got.trusted_proxies);
  setenv("TAV_TRUSTED_PROXIES", "", 1);
  ApplySettingsEnvironment(got);
  EXPECT_EQ("", got.trusted_proxies) << "an empty variable trusts none";
  unsetenv("TAV_TRUSTED_PROXIES");
}

// Cluster over NATS: six settings, from the file and then the environment.
TEST_F(SettingsTest, ClusterSettingsFromFileThenEnvironment) {
  // Not in kVariables, so they are cleared here and again at the end of the test.
  const char* const clusterVariables[] = {"TAV_CLUSTER_URL",      "TAV_CLUSTER_NAME",
                                          "TAV_NODE_NAME",        "TAV_CLUSTER_USER",
                                          "TAV_CLUSTER_PASSWORD", "TAV_CLUSTER_TOKEN"};
  for (const char* v : clusterVariables) unsetenv(v);
  // Only cluster_name has a default that is not empty; cluster_url and node_name start as "".
  const DatabaseSettings defaults;
  EXPECT_EQ(defaults.cluster_url, "");
  EXPECT_EQ(defaults.cluster_name, "tav");
  EXPECT_EQ(defaults.node_name, "");

  DatabaseSettings got;
  std::string error;
  // The comma between two servers is part of the cluster_url value, and the '#' in p#1 is part of
  // the password because no blank comes before it.
  ASSERT_TRUE(
      ParseSettings("cluster_url = nats://a:4222,nats://b:4222\ncluster_name = east\n"
                    "node_name = tav1\ncluster_user = u\ncluster_password = p#1\n"
                    "cluster_token = t\n",
                    "c.conf", got, error))
      << error;
  EXPECT_EQ(got.cluster_url, "nats://a:4222,nats://b:4222");
  EXPECT_EQ(got.cluster_name, "east");
  EXPECT_EQ(got.node_name, "tav1");
  EXPECT_EQ(got.cluster_user, "u");
  EXPECT_EQ(got.cluster_password, "p#1");
  EXPECT_EQ(got.cluster_token, "t");
  // Settings the text does not name are left alone, here one of the database group.
  EXPECT_EQ(got.db_name, defaults.db_name);

  // Three of the six are set, one of them to the empty string. That one must wipe "p#1" from the
  // file, while cluster_name and cluster_token, with no variable, keep "east" and "t".
  setenv("TAV_CLUSTER_URL", "nats://c:4222", 1);
  setenv("TAV_NODE_NAME", "tav2", 1);
  setenv("TAV_CLUSTER_PASSWORD", "", 1);
  ApplySettingsEnvironment(got);
  EXPECT_EQ(got.cluster_url, "nats://c:4222");
  EXPECT_EQ(got.node_name, "tav2");
  EXPECT_EQ(got.cluster_password, "");
  EXPECT_EQ(got.cluster_name, "east");
  EXPECT_EQ(got.cluster_token, "t");
  for (const char* v : clusterVariables) unsetenv(v);
}

// Where the control socket is: the setting, else a place that follows from
// the settings file, the same for the server and tav-admin.
TEST_F(SettingsTest, TheControlSocketFollowsTheSettingOrTheSettingsFile) {
  // With no setting, the path follows from where the settings file is: both files under /etc give
  // /run/tav/control, and the others give tav-control in the file's own directory. A bare
  // "tav.conf" has no directory, so the result is a bare "tav-control". An explicit path wins over
  // all of this, even with no settings file.
  const struct {
    const char* setting;
    const char* configPath;
    // Empty means there is no control socket path: the setting is "off", or there is neither a
    // setting nor a settings file to derive one from.
    const char* path;
  } cases[] = {
      {"", "", ""},
      {"", "/etc/tav/tav.conf", "/run/tav/control"},
      {"", "/etc/other.conf", "/run/tav/control"},
      {"", "/srv/tav/tav.conf", "/srv/tav/tav-control"},
      {"", "tav.conf", "tav-control"},
      {"", "conf/tav.conf", "conf/tav-control"},
      {"off", "/etc/tav/tav.conf", ""},
      {"/tmp/ctl", "/etc/tav/tav.conf", "/tmp/ctl"},
      {"/tmp/ctl", "", "/tmp/ctl"},
  };
  for (const auto& c : cases) {
    DatabaseSettings settings;
    settings.control_socket = c.setting;
    EXPECT_EQ(ControlSocketPath(settings, c.configPath), c.path)
        << "'" << c.setting << "' with '" << c.configPath << "'";
  }

  const DatabaseSettings defaults;
  EXPECT_EQ(defaults.notice_sender, "server");
  DatabaseSettings got;
  std::string error;
  // ParseSettings stores control_socket as written; it is ControlSocketPath that gives "off" and
  // the empty string their meaning. That is why "off" from the variable below is still "off" in
  // the field.
  ASSERT_TRUE(ParseSettings("control_socket = /var/run/x.sock\nnotice_sender = ops\n", "c.conf",
                            got, error))
      << error;
  EXPECT_EQ(got.control_socket, "/var/run/x.sock");
  EXPECT_EQ(got.notice_sender, "ops");
  setenv("TAV_CONTROL_SOCKET", "off", 1);
  setenv("TAV_NOTICE_SENDER", "admin", 1);
  ApplySettingsEnvironment(got);
  EXPECT_EQ(got.control_socket, "off");
  EXPECT_EQ(got.notice_sender, "admin");
  // Neither variable is in kVariables, so both are removed here.
  unsetenv("TAV_CONTROL_SOCKET");
  unsetenv("TAV_NOTICE_SENDER");
}

// Seats: the two whole-number settings, from a file and from the
// environment, at and past the ends of their ranges.
TEST_F(SettingsTest, SeatCountsTakeWholeNumbersInTheirRange) {
  const struct {
    const char* name;
    const char* variable;
    // A pointer to member lets the same loop read and write either field.
    int DatabaseSettings::*field;
    int fallback;
    // The message up to its opening quote. The test appends the refused value and the closing
    // quote, and puts the file and line, or the variable's name, in front.
    const char* problem;
  } settings[] = {
      {"max_sessions", "TAV_MAX_SESSIONS", &DatabaseSettings::max_sessions, 10,
       "'max_sessions' must be a whole number from 1 to 100000, not '"},
      {"db_connections", "TAV_DB_CONNECTIONS", &DatabaseSettings::db_connections, 1,
       "'db_connections' must be a whole number from 1 to 64, not '"},
  };
  // One value with its expected result for each of the two settings, since their ranges differ: 65
  // is a fine max_sessions but one past the 64 allowed for db_connections. "0x10" and "1e3" show
  // that only plain decimal digits count, and 99999999999 is more than a 32-bit int holds, so it
  // must be refused and not wrap round.
  const struct {
    const char* value;
    int max_sessions;  // -1: refused
    int db_connections;
  } values[] = {{"1", 1, 1},        {"64", 64, 64},   {"65", 65, -1},  {"100000", 100000, -1},
                {"100001", -1, -1}, {"0", -1, -1},    {"-3", -1, -1},  {"", -1, -1},
                {"12x", -1, -1},    {"0x10", -1, -1}, {"1e3", -1, -1}, {"99999999999", -1, -1}};
  for (const auto& setting : settings) {
    EXPECT_EQ(DatabaseSettings().*setting.field, setting.fallback) << setting.name;
    for (const auto& v : values) {
      // Picks the column of values that belongs to the setting under test; -1 there means the
      // value must be refused.
      const int want =
          setting.field == &DatabaseSettings::max_sessions ? v.max_sessions : v.db_connections;
      SCOPED_TRACE(std::string(setting.name) + " = '" + v.value + "'");
      DatabaseSettings fromFile;
      std::string error;
      const bool parsed = ParseSettings(
          std::string("# c\n") + setting.name + " = " + v.value + "\n", "my.conf", fromFile, error);
      EXPECT_EQ(parsed, want >= 0);
      // A refused value must leave the field at its default, not at 0 or at a part of the number.
      EXPECT_EQ(fromFile.*setting.field, want >= 0 ? want : setting.fallback);
      if (!parsed) {
        EXPECT_EQ(std::string("my.conf:2: ") + setting.problem + v.value + "'", error);
      }

      // Needed between the two settings as well as between rows. The last value given to
      // TAV_MAX_SESSIONS is 99999999999; left set, it would still be refused while
      // TAV_DB_CONNECTIONS is being tested.
      for (const char* variable : kVariables) unsetenv(variable);
      setenv(setting.variable, v.value, 1);
      DatabaseSettings fromEnvironment;
      // Removes the message of the file check, so that the comparison below sees only what the
      // environment call wrote.
      error.clear();
      EXPECT_EQ(ApplySettingsEnvironment(fromEnvironment, error), want >= 0);
      if (want >= 0) {
        EXPECT_EQ(fromEnvironment.*setting.field, want);
      } else {
        EXPECT_EQ(std::string(setting.variable) + ": " + setting.problem + v.value + "'", error);
      }
      // The variable wins over the file.
      DatabaseSettings both = fromFile;
      // 7 is in both ranges, but it is neither default nor any value in the table, so a variable
      // that was not applied would be noticed.
      both.*setting.field = 7;
      if (want >= 0) {
        EXPECT_TRUE(ApplySettingsEnvironment(both, error));
        EXPECT_EQ(both.*setting.field, want);
      }
    }
  }
}

// The bound on password checks at once: half the cores by default (at least
// one), from a file, from the environment over the file, within its range.
TEST_F(SettingsTest, PasswordChecksAreBoundedWholeNumbers) {
  // hardware_concurrency may return 0 when the count is not known. The default is then max(1, 0 /
  // 2) = 1; one core also gives 1, and eight give 4.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(DatabaseSettings().password_checks, std::max(1, cores / 2));
  EXPECT_GE(DefaultPasswordChecks(), 1);

  // 1 and 1024 are the ends of the range, with 0 and 1025 just outside. Unlike the limits on
  // logins, 0 is refused here.
  const struct {
    const char* value;
    int want;  // -1: refused
  } values[] = {{"1", 1},  {"3", 3},   {"1024", 1024}, {"1025", -1},
                {"0", -1}, {"-1", -1}, {"", -1},       {"2x", -1}};
  for (const auto& v : values) {
    SCOPED_TRACE(std::string("password_checks = '") + v.value + "'");
    DatabaseSettings fromFile;
    std::string error;
    const bool parsed = ParseSettings(std::string("password_checks = ") + v.value + "\n", "p.conf",
                                      fromFile, error);
    EXPECT_EQ(parsed, v.want >= 0);
    if (parsed) {
      EXPECT_EQ(fromFile.password_checks, v.want);
    } else {
      EXPECT_EQ(std::string("p.conf:1: 'password_checks' must be a whole number from 1 to 1024, "
                            "not '") +
                    v.value + "'",
                error);
    }

    setenv("TAV_PASSWORD_CHECKS", v.value, 1);
    DatabaseSettings both;
    // A mark that no row uses as its value: an accepted variable must replace it, and a refused
    // one must leave it as it is.
    both.password_checks = 7;
    error.clear();
    EXPECT_EQ(ApplySettingsEnvironment(both, error), v.want >= 0);
    EXPECT_EQ(both.password_checks, v.want >= 0 ? v.want : 7);
    if (v.want < 0) {
      EXPECT_EQ(std::string("TAV_PASSWORD_CHECKS: 'password_checks' must be a whole number from 1 "
                            "to 1024, not '") +
                    v.value + "'",
                error);
    }
  }
  unsetenv("TAV_PASSWORD_CHECKS");
}

// Whole-number settings added for slow readers and waiting strangers: their
// defaults, from a file, from the environment over the file, and their
// ranges.
TEST_F(SettingsTest, ReaderAndWaitingLimitsAreWholeNumbers) {
  // Each setting carries its own list of values because the upper ends differ: 1000000 for
  // send_timeout, 100000 for max_pending. 0 is accepted by both, and "2s" shows that a number with
  // a unit is refused.
  const struct {
    const char* name;
    const char* variable;
    int DatabaseSettings::*field;
    int defaultValue;
    const char* range;                                // as the error names it
    std::vector<std::pair<const char*, int>> values;  // -1: refused
  } settings[] = {
      {"send_timeout",
       "TAV_SEND_TIMEOUT",
       &DatabaseSettings::send_timeout,
       30,
       "0 to 1000000",
       {{"0", 0},
        {"2", 2},
        {"1000000", 1000000},
        {"1000001", -1},
        {"-1", -1},
        {"", -1},
        {"2s", -1}}},
      {"max_pending",
       "TAV_MAX_PENDING",
       &DatabaseSettings::max_pending,
       0,
       "0 to 100000",
       {{"0", 0}, {"16", 16}, {"100000", 100000}, {"100001", -1}, {"-3", -1}, {"x", -1}}},
  };
  for (const auto& setting : settings) {
    EXPECT_EQ(DatabaseSettings().*setting.field, setting.defaultValue) << setting.name;
    for (const auto& [value, want] : setting.values) {
      SCOPED_TRACE(std::string(setting.name) + " = '" + value + "'");
      DatabaseSettings fromFile;
      std::string error;
      const bool parsed = ParseSettings(std::string(setting.name) + " = " + value + "\n", "r.conf",
                                        fromFile, error);
      EXPECT_EQ(parsed, want >= 0);
      // The file and the environment must give the same sentence. Only the start differs:
      // "r.conf:1: " for the file, the variable's name and ": " for the environment.
      const std::string problem = "'" + std::string(setting.name) +
                                  "' must be a whole number from " + setting.range + ", not '" +
                                  value + "'";
      if (parsed) {
        EXPECT_EQ(fromFile.*setting.field, want);
      } else {
        EXPECT_EQ("r.conf:1: " + problem, error);
      }
      setenv(setting.variable, value, 1);
      DatabaseSettings both;
      both.*setting.field = 7;
      error.clear();
      EXPECT_EQ(ApplySettingsEnvironment(both, error), want >= 0);
      // On refusal the field must still hold the 7 put there above, so a bad variable does not
      // reset it to the default.
      EXPECT_EQ(both.*setting.field, want >= 0 ? want : 7);
      if (want < 0) {
        EXPECT_EQ(std::string(setting.variable) + ": " + problem, error);
      }
    }
    // These variables are not in kVariables. The last value tried for TAV_SEND_TIMEOUT is "2s";
    // left set, it would be refused again while max_pending is being tested.
    unsetenv(setting.variable);
  }
}

// Adds real files to the cleared environment of SettingsTest. Write puts files into dir_, a new
// directory, so file names cannot clash with those of another run.
class SettingsFileTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string; after the call, pattern
    // holds the real name. A failed ASSERT in SetUp keeps the test body from running.
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-settings.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SettingsTest::TearDown();
  }
  // Returns the full path, which tests also use to build the error they expect. Binary mode keeps
  // line ends as given, and the temporary stream is closed at the end of its statement, so the
  // file is complete before the path is handed out.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(SettingsFileTest, LoadsAFile) {
  const std::string path =
      Write("tav.conf", "# private\ndb_host = /x/mysqld.sock\ndb_password =\n");
  DatabaseSettings got;
  // The file has an empty "db_password =" line, so the old password must be gone after loading,
  // not kept as it would be for a setting the file does not name.
  got.db_password = "old";
  std::string error;
  ASSERT_TRUE(LoadSettingsFile(path, got, error)) << error;
  ExpectSettings(Make("tavu_db", "/x/mysqld.sock", "root", ""), got);
}

TEST_F(SettingsFileTest, ErrorsNameThePath) {
  const std::string bad = Write("bad.conf", "db_name = a\nport = 1\n");
  DatabaseSettings got;
  std::string error;
  EXPECT_FALSE(LoadSettingsFile(bad, got, error));
  // The message has the path just as it was passed in, directory included, and then the same line
  // number and reason as for a text given directly.
  EXPECT_EQ(bad + ":2: unknown setting 'port' (known: " KNOWN_SETTINGS ")", error);
}

TEST_F(SettingsFileTest, UnreadableFilesAreErrors) {
  const struct {
    const char* label;
    std::string path;
  } cases[] = {
      {"missing file", dir_ + "/missing.conf"},
      {"a directory", dir_},
  };
  for (const auto& c : cases) {
    DatabaseSettings got;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(c.path, got, error)) << c.label;
    // rfind with position 0 can match only at the start, so this asks whether the error begins
    // with the path and ": cannot read". What follows may differ between the two cases.
    EXPECT_EQ(0u, error.rfind(c.path + ": cannot read", 0)) << c.label << ": " << error;
  }
  if (geteuid() != 0) {  // root reads any file
    const std::string locked = Write("locked.conf", "db_name = a\n");
    // With mode 0 not even the owner may open the file, so a real permission error comes back and
    // its system text can be compared whole.
    chmod(locked.c_str(), 0);
    DatabaseSettings got;
    std::string error;
    EXPECT_FALSE(LoadSettingsFile(locked, got, error));
    EXPECT_EQ(locked + ": cannot read: Permission denied", error);
  }
}

}  // namespace

// These last tests use plain TEST without the fixture, as they only parse texts and set no
// variables.
TEST(ProtocolAdditionSettingsTest, PresenceIsOfferedUnlessTurnedOff) {
  EXPECT_EQ(DatabaseSettings().presence, 1);
  const struct {
    const char* text;
    // presence is a number used as a switch: only 0 and 1 are accepted, and neither 2 nor an empty
    // value is taken to mean on.
    int want;  // -1: refused
  } cases[] = {{"presence = 0", 0}, {"presence = 1", 1}, {"presence = 2", -1}, {"presence =", -1}};
  for (const auto& c : cases) {
    DatabaseSettings got;
    std::string error;
    EXPECT_EQ(ParseSettings(c.text, "t.conf", got, error), c.want >= 0) << c.text;
    if (c.want >= 0) {
      EXPECT_EQ(got.presence, c.want) << c.text;
    } else {
      EXPECT_NE(error.find("'presence' must be a whole number from 0 to 1"), std::string::npos)
          << error;
    }
  }
}

TEST(ProtocolAdditionSettingsTest, KeptLinesAreOffOrBoundedPerMemberAndInDays) {
  const DatabaseSettings defaults;
  EXPECT_EQ(defaults.offline_lines, 0);
  EXPECT_EQ(defaults.offline_days, 7);
  // A row with one setting also checks that the other keeps its default: "offline_lines = 100"
  // leaves 7 days, and "offline_days = 1" leaves 0 lines. Lines may be 0, which is off, but days
  // start at 1.
  const struct {
    const char* text;
    // -1 marks the whole text as refused, also where offline_days is the bad setting; the days
    // column is then not looked at.
    int lines;  // -1: refused
    int days;
    const char* error;  // part of the refusal
  } cases[] = {
      {"offline_lines = 100", 100, 7, ""},
      {"offline_lines = 100000\noffline_days = 3650", 100000, 3650, ""},
      {"offline_days = 1", 0, 1, ""},
      {"offline_lines = 100001", -1, 0, "'offline_lines' must be a whole number from 0 to 100000"},
      {"offline_lines = -1", -1, 0, "'offline_lines' must be a whole number from 0 to 100000"},
      {"offline_days = 0", -1, 0, "'offline_days' must be a whole number from 1 to 3650"},
      {"offline_days = 3651", -1, 0, "'offline_days' must be a whole number from 1 to 3650"},
  };
  for (const auto& c : cases) {
    DatabaseSettings got;
    std::string error;
    EXPECT_EQ(ParseSettings(c.text, "t.conf", got, error), c.lines >= 0) << c.text;
    if (c.lines >= 0) {
      EXPECT_EQ(got.offline_lines, c.lines) << c.text;
      EXPECT_EQ(got.offline_days, c.days) << c.text;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}
