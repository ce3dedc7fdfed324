// ServerProcess: the real tav-server as a child of the test, on 127.0.0.1
// and a free port, with its standard output and standard error collected
// into buffers by two reader threads.
//
// The constructor starts it; the destructor stops it (SIGTERM, then SIGKILL
// after a bound) and fails the running test when its standard error holds a
// sanitizer report. Every wait is bounded; none connects to the server, so
// nothing adds console lines of its own.
//
//   ServerProcess server;                       // private database's tav.conf
//   ASSERT_TRUE(server.WaitUntilListening());
//   TestClient client(server.Port());
//   auto at = server.WaitForOutput("SPSThread BLOCKED\n");
//
// Output offsets are byte offsets into Output(); WaitForOutput returns the
// offset just past the match, to chain waits: the next wait starts there.
// Start and destroy it on the same thread (the server is killed when the
// thread that started it ends).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ServerOptions {
  // --config FILE; empty: PrivateDatabase::Instance().ServerConfig(), which
  // starts the private database.
  std::string config;
  // Port for --port; 0: a free one chosen at start.
  int port = 0;
  // Extra "NAME=value" entries for the server's environment, replacing
  // the test's own. TAV_DB_*, TAV_CLUSTER_*, TAV_NODE_* and
  // TAV_TRUSTED_PROXIES and TAV_CONTROL_SOCKET of the test's environment are
  // never passed on. The control socket is off unless env sets
  // TAV_CONTROL_SOCKET (empty: the default beside the settings file).
  std::vector<std::string> env;
  // RLIMIT_NOFILE of the server, when set.
  std::optional<unsigned long> max_open_files;
  // RLIMIT_NPROC (processes and threads of its user) of the server, when
  // set; with run_as_uid, since the limit does not hold for root.
  std::optional<unsigned long> max_tasks;
  std::optional<uid_t> run_as_uid;
  // The server's limits against strangers (log-in deadline, pending
  // connections and failed log-ins per address) are off unless this is set
  // or env sets them: every test client comes from 127.0.0.1.
  bool stranger_limits = false;
  // Arguments after --config, --port and --bind 127.0.0.1.
  std::vector<std::string> extra_args;
  // The server program; empty: BinaryPath().
  std::string binary;
};

class ServerProcess {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The path of the server binary under test.
  static std::string BinaryPath();
  // A port on 127.0.0.1 that nothing listens on right now.
  static int FreePort();

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  bool Started() const { return pid_ > 0; }

  // Polls the kernel's socket table until the server's port is in LISTEN
  // state. False at the deadline or when the server has ended.
  bool WaitUntilListening(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Whether the port is in LISTEN state now.
  bool IsListening() const;

  // Waits until text occurs in standard output at or after after_offset.
  // The offset just past the first such match, or nothing at the deadline
  // or when the server ended without writing it.
  std::optional<size_t> WaitForOutput(const std::string& text, size_t after_offset = 0,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits until text occurs count times at or after after_offset; the
  // offset past the count-th match.
  std::optional<size_t> WaitForOccurrences(const std::string& text, size_t count,
                                           size_t after_offset = 0,
                                           std::chrono::milliseconds timeout = kDefaultTimeout);
  // The same for standard error.
  std::optional<size_t> WaitForErrors(const std::string& text, size_t after_offset = 0,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);

  std::string Output() const;
  std::string OutputSince(size_t offset) const;
  size_t OutputSize() const;
  std::string Errors() const;
  // Occurrences of text in standard output at or after offset.
  size_t CountInOutput(const std::string& text, size_t after_offset = 0) const;

  // SIGTERM, then SIGKILL when it has not ended after grace. True when it
  // has ended (its status is then in ExitStatus()).
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Sends a signal while the server runs (SIGSTOP, SIGCONT...).
  bool Signal(int signal_number);
  // Waits for a server that ends by itself; true when it has ended and its
  // streams have been read to their end.
  bool WaitForExit(std::chrono::milliseconds timeout = kDefaultTimeout);
  bool Exited() const;
  // Exit code after a normal exit; nothing while running or after a signal.
  std::optional<int> ExitStatus() const;
  // Terminating signal, when a signal ended it.
  std::optional<int> TermSignal() const;

  // Counts read from /proc while the server runs; -1 when unavailable.
  int OpenDescriptors() const;
  int Threads() const;
  long ResidentKiB() const;
  // Descriptors of the server that are sockets.
  int OpenSockets() const;

  // The sanitizer report in standard error, or empty.
  std::string SanitizerReport() const;

 private:
  void ReadStream(int fd, std::string* buffer, bool* done);
  void AwaitExit();
  std::optional<size_t> WaitFor(const std::string* buffer, const bool* done,
                                const std::string& text, size_t count, size_t after_offset,
                                std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;        // guarded by mutex_
  std::string err_;        // guarded by mutex_
  bool out_done_ = false;  // guarded by mutex_
  bool err_done_ = false;  // guarded by mutex_
  bool exited_ = false;    // guarded by mutex_; pid_ reaped
  int wait_status_ = 0;    // guarded by mutex_

  std::thread out_reader_;
  std::thread err_reader_;
  std::thread reaper_;
};
