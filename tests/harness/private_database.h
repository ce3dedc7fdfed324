// PrivateDatabase: the test program's own MariaDB server, on a Unix socket
// in a fresh temporary folder, with the schema loaded, a restricted user for
// the server (tav.conf) and root for the admin tool and fixtures
// (admin.conf).
//
// One per test program: Instance() starts it on first use and it is stopped
// and its folder removed when the program ends, also when the program dies
// (a watchdog process sees the program go). Use it from the test's main
// thread. Failures are reported as gtest failures (ADD_FAILURE) and as false
// or empty results, so a test can ASSERT on them.
//
//   PrivateDatabase& db = PrivateDatabase::Instance();
//   ASSERT_TRUE(db.Running());
//   ASSERT_TRUE(db.AddMember("abc", "secret"));
//   ServerProcess server;                 // uses db.ServerConfig()
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class PrivateDatabase {
 public:
  // Starts the database on the first call.
  static PrivateDatabase& Instance();

  PrivateDatabase(const PrivateDatabase&) = delete;
  PrivateDatabase& operator=(const PrivateDatabase&) = delete;

  // True when the database is up (started and not stopped since).
  bool Running() const { return running_; }

  const std::string& Dir() const { return dir_; }
  std::string ServerConfig() const { return dir_ + "/tav.conf"; }
  std::string AdminConfig() const { return dir_ + "/admin.conf"; }
  std::string SocketPath() const { return dir_ + "/mysqld.sock"; }

  // Adds a member with an argon2id hash of password: through tav-admin when
  // it is built, else hashed here and inserted as root.
  bool AddMember(const std::string& id, const std::string& password);

  // Runs statements as root in the server's database; the rows as text
  // (tab between columns, one line per row, no column names), or nothing on
  // failure.
  std::optional<std::string> Sql(const std::string& statements);

  // Escapes text for use inside a single-quoted SQL literal.
  static std::string Quote(const std::string& text);

  // Stops the database server (its files stay) and starts it again, for
  // tests of a database that goes away. Start() is a no-op while running.
  bool Stop();
  bool Start();
  // The database server's pid (for SIGSTOP/SIGCONT tests), or -1.
  pid_t Pid();

 private:
  PrivateDatabase();
  ~PrivateDatabase();

  struct AdminSettings {
    std::string name, host, user, password;
  };
  bool ReadAdminSettings();

  std::string dir_;
  bool running_ = false;
  AdminSettings admin_;
  int watchdog_fd_ = -1;  // write end of the pipe the watchdog waits on
};
