// PrivateDatabase: a MariaDB of the test program's own, started by
// scripts/private-db.sh in a fresh temporary directory before the first test
// and stopped (its directory removed) after the last. One per test program,
// so programs run in parallel. Tests reach it through TheDatabase().
#pragma once

#include <mysql++/mysql++.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/database_settings.h"

class PrivateDatabase : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  const std::string& Dir() const { return dir_; }
  std::string ServerConfig() const { return dir_ + "/tav.conf"; }  // user tav
  std::string AdminConfig() const { return dir_ + "/admin.conf"; }  // user root
  DatabaseSettings ServerSettings() const;
  DatabaseSettings AdminSettings() const;

  // Stops and starts the server through the script; the data stays.
  void Stop();
  void Start();
  // The server's pid, for kill -STOP.
  int Pid() const;

  // A root connection of the test's own, apart from databaseConnection;
  // comes back by itself after a restart.
  mysqlpp::Connection& Admin();
  void AdminExecute(const std::string& statement);
  // value quoted and escaped for the admin connection.
  std::string Quote(const std::string& value);

 private:
  // Runs `private-db.sh COMMAND DIR`; true on status 0.
  bool Script(const std::string& command) const;

  std::string dir_;
  bool started_ = false;
  std::unique_ptr<mysqlpp::Connection> admin_;
};

// The environment of this test program, registered on first use.
PrivateDatabase& TheDatabase();

// The output of a shell command, or empty; status receives its exit status.
std::string CommandOutput(const std::string& command, int* status = nullptr);
// text in single quotes for the shell.
std::string ShellQuoted(const std::string& text);
