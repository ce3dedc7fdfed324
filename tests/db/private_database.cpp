/*
 * Runs a throwaway database server for the test program by handing start, stop and pid commands to
 * a shell script. SetUp makes the directory that every later script call and settings path depends
 * on, so nothing else here works before it. TearDown uses what SetUp recorded to decide whether
 * that directory is deleted or kept. The admin connection is separate and opens only when first
 * asked for.
 */
#include "tests/db/private_database.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "db/database_connection.h"

namespace {

// Initialised before main, so the environment is registered by the time the tests run. Googletest
// owns the object and deletes it.
PrivateDatabase* const environment = static_cast<PrivateDatabase*>(
    ::testing::AddGlobalTestEnvironment(new PrivateDatabase));

DatabaseSettings LoadOrFail(const std::string& path) {
  DatabaseSettings settings;
  std::string error;
  EXPECT_TRUE(LoadSettingsFile(path, settings, error)) << error;
  return settings;
}

}  // namespace

PrivateDatabase& TheDatabase() { return *environment; }

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// one and reopens it: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string CommandOutput(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  // A command ended by a signal has no exit status and reports -1, as does a failed popen.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// The command goes in unquoted, so it must be a plain word. The script's output is sent to
// standard error.
bool PrivateDatabase::Script(const std::string& command) const {
  const std::string line =
      ShellQuoted(TAV_PRIVATE_DB_SCRIPT) + " " + command + " " + ShellQuoted(dir_) + " >&2";
  return std::system(line.c_str()) == 0;
}

void PrivateDatabase::SetUp() {
  // mkdtemp overwrites the X's in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "tav-db-test.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  started_ = Script("start");
  ASSERT_TRUE(started_) << "could not start a private database in " << dir_;
}

void PrivateDatabase::TearDown() {
  admin_.reset();
  // Empty when SetUp made no directory, so there is nothing to stop or remove.
  if (dir_.empty()) return;
  if (!Script("stop")) {
    ADD_FAILURE() << "could not stop the private database in " << dir_;
  } else if (started_) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  } else {
    std::cerr << "logs of the failed start kept in " << dir_ << "\n";
  }
}

DatabaseSettings PrivateDatabase::ServerSettings() const { return LoadOrFail(ServerConfig()); }
DatabaseSettings PrivateDatabase::AdminSettings() const { return LoadOrFail(AdminConfig()); }

void PrivateDatabase::Stop() { ASSERT_TRUE(Script("stop")); }
void PrivateDatabase::Start() { ASSERT_TRUE(Script("start")); }

int PrivateDatabase::Pid() const {
  int status = 0;
  const std::string out = CommandOutput(
      ShellQuoted(TAV_PRIVATE_DB_SCRIPT) + " pid " + ShellQuoted(dir_), &status);
  return status == 0 ? std::atoi(out.c_str()) : -1;
}

mysqlpp::Connection& PrivateDatabase::Admin() {
  if (!admin_) {
    // The argument turns on exceptions, so a failing statement throws.
    admin_ = std::make_unique<mysqlpp::Connection>(true);
    OpenDatabaseConnection(*admin_, AdminSettings());
  }
  return *admin_;
}

void PrivateDatabase::AdminExecute(const std::string& statement) {
  mysqlpp::Query query = Admin().query(statement);
  query.execute();
}

std::string PrivateDatabase::Quote(const std::string& value) {
  mysqlpp::Query query = Admin().query();
  query << mysqlpp::quote << value;
  return query.str();
}
