/*
 * Drives a MariaDB server through a shell script that takes a verb and the folder. The constructor
 * makes the folder and starts the watchdog before the database, and Start then loads admin.conf
 * into admin_, from which Sql builds the client's arguments. running_ guards Sql and AddMember and
 * makes repeated Start and Stop calls harmless. The watchdog reads a pipe whose write end stays
 * open here, so the end of this program reaches it as end of file.
 */
#include "tests/harness/private_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/harness/run_command.h"
#include "tests/harness/spawn_child.h"

namespace {

const char kScript[] = TAV_TESTKIT_DB_SCRIPT;
const char kAdminTool[] = TAV_TESTKIT_ADMIN_PATH;
constexpr auto kScriptTimeout = std::chrono::seconds(120);

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

CommandResult RunScript(const std::string& verb, const std::string& dir) {
  return RunCommand({"/bin/bash", kScript, verb, dir}, "", {}, kScriptTimeout);
}

// Once the test program has gone, stops the database (unless the program
// said "done", having stopped it), ends a database server of this folder
// that is still there (one caught starting, say) by its pid, and removes
// the folder. Detached (reparented) so that killing the test program and
// its children leaves it running.
int StartWatchdog(const std::string& dir) {
  int fds[2];
  // Close-on-exec keeps the write end out of other programs started from here; a copy held there
  // would hide this program's end from the watchdog.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  ChildLaunch launch;
  // Descriptor 3 saves the pipe, since a shell gives a background command /dev/null as its input.
  // cat returns once "done" has come and the pipe is closed, or on a bare end of file. In the
  // script $1 is kScript and $2 the folder.
  launch.argv = {"/bin/sh",
                 "-c",
                 "exec 3<&0; (trap '' INT TERM HUP; "
                 "if [ \"$(cat <&3)\" != done ]; then /bin/bash \"$1\" stop \"$2\"; fi; "
                 "for pid in $(pgrep -f -- \"--datadir=$2/data\"); do kill -KILL \"$pid\"; done; "
                 "rm -rf \"$2\") >/dev/null 2>&1 &",
                 "tav-db-watchdog",
                 kScript,
                 dir};
  launch.env = ChildEnvironment({}, {});
  launch.stdin_fd = fds[0];
  launch.die_with_parent = false;
  pid_t pid = SpawnChild(launch);
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return -1;
  }
  WaitForChildExit(pid, std::chrono::seconds(10));  // the outer shell returns at once
  return fds[1];
}

}  // namespace

PrivateDatabase& PrivateDatabase::Instance() {
  // Built on the first call and destroyed at normal program exit, which is when the destructor
  // stops the database.
  static PrivateDatabase database;
  return database;
}

PrivateDatabase::PrivateDatabase() {
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char pattern[] = "/tmp/tav-db-XXXXXX";
  if (!mkdtemp(pattern)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = pattern;
  // Before Start(), so that a program that dies while the database is coming up is still cleaned
  // up after.
  watchdog_fd_ = StartWatchdog(dir_);
  if (watchdog_fd_ < 0) ADD_FAILURE() << "could not start the database watchdog";
  Start();
}

PrivateDatabase::~PrivateDatabase() {
  if (running_) {
    CommandResult stopped = RunScript("stop", dir_);
    // This runs during static destruction, after the tests have been reported, so the message goes
    // to standard error instead of gtest.
    if (!stopped.Succeeded()) {
      std::fprintf(stderr, "private database did not stop: %s\n", stopped.Describe().c_str());
    }
  }
  // Sent even when the stop above failed: the watchdog then skips the script's stop but still
  // kills a server of this folder by pid.
  if (watchdog_fd_ >= 0) {
    // The watchdog still removes the folder.
    ssize_t ignored = write(watchdog_fd_, "done", 4);
    (void)ignored;
    close(watchdog_fd_);
  }
}

bool PrivateDatabase::Start() {
  if (running_) return true;
  if (dir_.empty()) return false;
  CommandResult started = RunScript("start", dir_);
  if (!started.Succeeded()) {
    ADD_FAILURE() << "private-db.sh start " << dir_ << ": " << started.Describe();
    return false;
  }
  // Read again at each start, so admin_ follows what admin.conf holds at that time.
  running_ = ReadAdminSettings();
  return running_;
}

bool PrivateDatabase::Stop() {
  if (!running_) return true;
  CommandResult stopped = RunScript("stop", dir_);
  if (!stopped.Succeeded()) {
    ADD_FAILURE() << "private-db.sh stop " << dir_ << ": " << stopped.Describe();
    // running_ stays true here, so a later Stop() or the destructor tries again.
    return false;
  }
  running_ = false;
  return true;
}

pid_t PrivateDatabase::Pid() {
  CommandResult result = RunScript("pid", dir_);
  if (!result.Succeeded()) return -1;
  std::string text = Trim(result.out);
  // Digits only: std::stol throws on text without a number and would take "12 x" as 12.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text));
}

// Reads "name = value" lines. A '#' cuts the line wherever it stands, lines without '=' are
// skipped, unknown names are ignored and the last of several equal names wins. "db_user = root #
// x" gives db_user the value "root".
bool PrivateDatabase::ReadAdminSettings() {
  std::ifstream file(AdminConfig());
  if (!file) {
    ADD_FAILURE() << "cannot read " << AdminConfig();
    return false;
  }
  // Defaults for names the file leaves out; they also clear what an earlier start had read.
  admin_ = AdminSettings{"tavu_db", "localhost", "root", ""};
  std::string line;
  while (std::getline(file, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (name == "db_name") admin_.name = value;
    if (name == "db_host") admin_.host = value;
    if (name == "db_user") admin_.user = value;
    if (name == "db_password") admin_.password = value;
  }
  return true;
}

std::optional<std::string> PrivateDatabase::Sql(const std::string& statements) {
  if (!running_) {
    ADD_FAILURE() << "Sql() while the private database is not running";
    return std::nullopt;
  }
  std::vector<std::string> argv = {
      "/usr/bin/mariadb",    "--no-defaults",         "--batch",
      "--skip-column-names", "--user=" + admin_.user, "--database=" + admin_.name};
  // A host that starts with '/' is a socket path. Otherwise it is host or host:port:
  // "localhost:3307" becomes --host=localhost and --port=3307. TCP is forced because the client
  // would use a Unix socket for "localhost".
  if (!admin_.host.empty() && admin_.host[0] == '/') {
    argv.push_back("--socket=" + admin_.host);
  } else {
    size_t colon = admin_.host.find(':');
    argv.push_back("--protocol=tcp");
    argv.push_back("--host=" + admin_.host.substr(0, colon));
    if (colon != std::string::npos) argv.push_back("--port=" + admin_.host.substr(colon + 1));
  }
  std::vector<std::string> env;
  // In the environment, since a password among the arguments would show in process listings.
  if (!admin_.password.empty()) env.push_back("MYSQL_PWD=" + admin_.password);
  CommandResult result = RunCommand(argv, statements, env, std::chrono::seconds(60));
  if (!result.Succeeded()) {
    ADD_FAILURE() << "SQL failed: " << statements << "\n" << result.Describe();
    return std::nullopt;
  }
  return result.out;
}

// Relies on the server honouring backslash escapes, as it does unless NO_BACKSLASH_ESCAPES is set.
// The surrounding quotes are the caller's to add.
std::string PrivateDatabase::Quote(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '\'':
        quoted += "\\'";
        break;
      case '\0':
        quoted += "\\0";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        quoted += c;
    }
  }
  return quoted;
}

bool PrivateDatabase::AddMember(const std::string& id, const std::string& password) {
  if (!running_) {
    ADD_FAILURE() << "AddMember() while the private database is not running";
    return false;
  }
  // tav-admin reads ids as text of the terminal's encoding; ids with bytes
  // beyond ASCII (CP949 as it is stored) go in directly.
  bool ascii = true;
  for (const char c : id) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && access(kAdminTool, X_OK) == 0) {
    CommandResult added = RunCommand({kAdminTool, "--config", AdminConfig(), "add-member", id},
                                     password + "\n", {}, std::chrono::seconds(60));
    if (!added.Succeeded()) {
      ADD_FAILURE() << "tav-admin add-member " << id << ": " << added.Describe();
      return false;
    }
    return true;
  }
  // sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) {
    ADD_FAILURE() << "sodium_init failed";
    return false;
  }
  char hash[crypto_pwhash_STRBYTES];
  // The result is a zero-terminated text that carries its own salt and cost settings, so it can be
  // stored as one string.
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    ADD_FAILURE() << "crypto_pwhash_str_alg failed";
    return false;
  }
  // The id as a hex literal: its bytes whatever the client's character set.
  std::string hexId;
  static const char kHexDigits[] = "0123456789ABCDEF";
  // The cast matters where char is signed: byte 0xB0 would be negative and index outside the
  // table. It becomes "B0".
  for (const char c : id) {
    hexId += kHexDigits[static_cast<unsigned char>(c) >> 4];
    hexId += kHexDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return Sql("INSERT INTO tavu_member (id, pass) VALUES (" +
             (id.empty() ? std::string("''") : "X'" + hexId + "'") + ", '" + Quote(hash) + "');")
      .has_value();
}
