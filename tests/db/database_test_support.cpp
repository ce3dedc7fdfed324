/*
 * Gives database tests the settings of the private database, one shared root connection and a way
 * to run shell commands. AdminConnection opens the connection on first use, and AdminExecute and
 * AdminQuote both go through it.
 */
#include "tests/db/database_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "db/database_connection.h"

namespace {

DatabaseSettings LoadOrFail(const std::string& path) {
  DatabaseSettings settings;
  std::string error;
  EXPECT_TRUE(LoadSettingsFile(path, settings, error)) << error;
  return settings;
}

}  // namespace

DatabaseSettings ServerSettings() { return LoadOrFail(PrivateDatabase::Instance().ServerConfig()); }

DatabaseSettings AdminSettings() { return LoadOrFail(PrivateDatabase::Instance().AdminConfig()); }

mysqlpp::Connection& AdminConnection() {
  static std::unique_ptr<mysqlpp::Connection> admin;
  if (!admin) {
    // true makes MySQL++ throw on errors, so a failed AdminExecute cannot pass unnoticed.
    admin = std::make_unique<mysqlpp::Connection>(true);
    OpenDatabaseConnection(*admin, AdminSettings());
  }
  return *admin;
}

void AdminExecute(const std::string& statement) {
  mysqlpp::Query query = AdminConnection().query(statement);
  query.execute();
}

std::string AdminQuote(const std::string& value) {
  mysqlpp::Query query = AdminConnection().query();
  query << mysqlpp::quote << value;
  return query.str();
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
  // it again: it's becomes 'it'\''s'.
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
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}
