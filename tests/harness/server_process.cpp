/*
 * Runs a server as a child process with both output streams on pipes. Two threads append what
 * arrives to out_ and err_, and a third waits for the exit. They share mutex_ and announce each
 * change on changed_, on which the waiting methods sleep before they check their condition again.
 * The end counts as complete once the process is reaped and both streams are at end of file, so
 * the output is then whole. Constructor failures set those same flags, so that later waits return
 * at once.
 */
#include "tests/harness/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/harness/private_database.h"
#include "tests/harness/process_state.h"
#include "tests/harness/spawn_child.h"

namespace {

// Binds a loopback socket to port (0: any free one) and says which port it
// got, 0 when the bind failed; the socket is closed again.
int BoundPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  int got = 0;
  // With port 0 the kernel chooses at bind, and getsockname reads the choice back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    got = ntohs(address.sin_port);
  }
  close(fd);
  return got;
}

const char* const kSanitizerMarks[] = {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                       "runtime error:", "ERROR: LeakSanitizer"};

std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Counts the entries of a /proc directory, or with link_prefix only the links whose target starts
// with it, as a socket's "socket:[1234]" does. Gives -1 when the directory cannot be opened, for
// instance because the process has gone.
int CountEntries(const std::string& path, const char* link_prefix = nullptr) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (link_prefix) {
      char target[256];
      std::string link = path + "/" + entry->d_name;
      // readlink adds no terminator, hence the spare byte. A longer target is cut, which does not
      // matter for comparing its start.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // The descriptor was closed after it was listed.
      if (n < 0) continue;
      target[n] = '\0';
      if (std::strncmp(target, link_prefix, std::strlen(link_prefix)) != 0) continue;
    }
    ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

std::string ServerProcess::BinaryPath() { return TAV_TESTKIT_SERVER_PATH; }

int ServerProcess::FreePort() {
  // Ports below the range the system hands out for outgoing connections (and
  // for port 0): a test's client sockets, which take ports from that range by
  // the thousand, can then never take a server's port between this look and
  // its listen. The start is random, so that concurrent runs seldom meet.
  int low = 32768;
  // The file holds the low and high ends of the range, and only the first is read. If it cannot be
  // opened, low keeps 32768.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000;
  const int span = low - first;
  // Also covers a range that starts below 10000, where span is negative. The system then picks the
  // port.
  if (span < 1000) return BoundPort(0);
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> offset(0, span - 1);
  const int start = offset(pick);
  for (int i = 0; i < 500; ++i) {
    // Large steps that wrap within the span, so neighbouring ports in use are soon left behind.
    // With low 32768 the span is 22768, and from start 0 the tries are 10000, 17919, 25838 and
    // 10989.
    const int port = BoundPort(first + (start + i * 7919) % span);
    if (port != 0) return port;
  }
  return BoundPort(0);
}

// Returns as soon as the child is started; use WaitUntilListening before connecting to it.
ServerProcess::ServerProcess(ServerOptions options) {
  std::string config = options.config;
  if (config.empty()) {
    PrivateDatabase& database = PrivateDatabase::Instance();
    EXPECT_TRUE(database.Running()) << "the private database is not running";
    config = database.ServerConfig();
  }
  port_ = options.port != 0 ? options.port : FreePort();
  if (port_ == 0) {
    ADD_FAILURE() << "no free port";
    // No thread will run to set these flags, so they are set here; otherwise each wait would last
    // its full timeout.
    out_done_ = err_done_ = exited_ = true;
    return;
  }
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children. A write end inherited by another server
  // would hold off end of file here until that server ended too.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    out_done_ = err_done_ = exited_ = true;
    return;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    out_done_ = err_done_ = exited_ = true;
    return;
  }
  ChildLaunch launch;
  launch.argv = {options.binary.empty() ? BinaryPath() : options.binary,
                 "--config",
                 config,
                 "--port",
                 std::to_string(port_),
                 "--bind",
                 "127.0.0.1"};
  launch.argv.insert(launch.argv.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<std::string> env;
  // Each of these three limits is set to 0 unless the test gives its own value. rfind(prefix, 0)
  // == 0 means that the entry starts with the prefix.
  if (!options.stranger_limits) {
    for (const char* name :
         {"TAV_LOGIN_TIMEOUT", "TAV_MAX_PENDING_PER_ADDRESS", "TAV_LOGIN_FAILURES_PER_MINUTE"}) {
      const std::string prefix = std::string(name) + "=";
      bool given = false;
      for (const std::string& entry : options.env) given = given || entry.rfind(prefix, 0) == 0;
      if (!given) env.push_back(prefix + "0");
    }
  }
  // Many servers of one test program share one settings file's folder, and
  // with it the default control socket: it is off unless env sets one.
  bool controlGiven = false;
  for (const std::string& entry : options.env)
    controlGiven = controlGiven || entry.rfind("TAV_CONTROL_SOCKET=", 0) == 0;
  if (!controlGiven) env.push_back("TAV_CONTROL_SOCKET=off");
  env.insert(env.end(), options.env.begin(), options.env.end());
  launch.env = ChildEnvironment(
      {"TAV_DB_", "TAV_CLUSTER_", "TAV_NODE_", "TAV_CONTROL_SOCKET=", "TAV_LOGIN_TIMEOUT=",
       "TAV_MAX_PENDING_PER_ADDRESS=", "TAV_LOGIN_FAILURES_PER_MINUTE=", "TAV_TRUSTED_PROXIES="},
      env);
  launch.max_tasks = options.max_tasks;
  launch.run_as_uid = options.run_as_uid;
  launch.stdout_fd = out_pipe[1];
  launch.stderr_fd = err_pipe[1];
  launch.max_open_files = options.max_open_files;
  pid_ = SpawnChild(launch);
  // The parent must drop its write ends: while it held one, the readers would never see end of
  // file and WaitForExit could not succeed.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid_ <= 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out_pipe[0]);
    close(err_pipe[0]);
    pid_ = -1;
    out_done_ = err_done_ = exited_ = true;
    return;
  }
  // Started last, because AwaitExit reads pid_ without the lock; pid_ must not change from here
  // on.
  out_reader_ = std::thread(&ServerProcess::ReadStream, this, out_pipe[0], &out_, &out_done_);
  err_reader_ = std::thread(&ServerProcess::ReadStream, this, err_pipe[0], &err_, &err_done_);
  reaper_ = std::thread(&ServerProcess::AwaitExit, this);
}

ServerProcess::~ServerProcess() {
  // Stopping comes before the joins, since the threads end only when the server has exited and its
  // pipes are closed.
  if (pid_ > 0 && !Stop()) ADD_FAILURE() << "tav-server " << pid_ << " did not end";
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (reaper_.joinable()) reaper_.join();
  // After the joins err_ is complete, so reports written while the server shuts down, such as
  // leaks, are seen too.
  std::string report = SanitizerReport();
  if (!report.empty())
    ADD_FAILURE() << "tav-server's standard error holds a sanitizer report:\n" << report;
}

void ServerProcess::ReadStream(int fd, std::string* buffer, bool* done) {
  char chunk[65536];
  for (;;) {
    // Read without the lock, so that a quiet stream blocks neither the other threads nor the
    // callers.
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // A read error ends the stream just as end of file does.
    if (n <= 0) {
      *done = true;
      changed_.notify_all();
      break;
    }
    buffer->append(chunk, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

void ServerProcess::AwaitExit() {
  // Wait without reaping, so that the pid stays ours for kill() until the
  // reap below, made under the lock that kill() takes.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
  exited_ = true;
  changed_.notify_all();
}

bool ServerProcess::Signal(int signal_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // exited_ is set under the same lock as the reap, so while it is false the pid cannot belong to
  // another process.
  if (exited_ || pid_ <= 0) return false;
  return kill(pid_, signal_number) == 0;
}

// Asks first and kills after grace, so it can take up to grace plus ten seconds. For a server that
// has already exited it only waits for the rest of the output.
bool ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (Exited()) return WaitForExit(grace);
  Signal(SIGCONT);  // a paused server could not act on SIGTERM
  Signal(SIGTERM);
  if (WaitForExit(grace)) return true;
  Signal(SIGKILL);
  return WaitForExit(std::chrono::seconds(10));
}

// Needs both streams at their end as well as the exit. A process the server left behind with one
// of them open would keep this waiting until the timeout.
bool ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return exited_ && out_done_ && err_done_; });
}

bool ServerProcess::Exited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exited_;
}

// Empty while the server runs and also when a signal ended it; TermSignal covers that second case.
std::optional<int> ServerProcess::ExitStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exited_ || pid_ <= 0 || !WIFEXITED(wait_status_)) return std::nullopt;
  return WEXITSTATUS(wait_status_);
}

std::optional<int> ServerProcess::TermSignal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exited_ || pid_ <= 0 || !WIFSIGNALED(wait_status_)) return std::nullopt;
  return WTERMSIG(wait_status_);
}

bool ServerProcess::IsListening() const {
  if (pid_ <= 0) return false;
  return PortListens(pid_, port_);
}

bool ServerProcess::WaitUntilListening(std::chrono::milliseconds timeout) {
  // The kernel offers no notice for a socket starting to listen: poll its
  // table, bounded by the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Exited()) return false;
    if (IsListening()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // Sleeps up to 5 ms between looks, but wakes at once when the server exits. Wakes caused by
    // new output find exited_ still false and go back to sleep.
    changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return exited_; });
  }
}

// Finds the count-th occurrence after after_offset, without overlaps, and returns the offset just
// past it, ready to be the next call's after_offset. For two of "ab" in "abxab" from 0, at goes to
// 2 and then to 5, which is returned. A count of 0 gives after_offset back at once.
std::optional<size_t> ServerProcess::WaitFor(const std::string* buffer, const bool* done,
                                             const std::string& text, size_t count,
                                             size_t after_offset,
                                             std::chrono::milliseconds timeout) {
  std::optional<size_t> found;
  auto matched = [&] {
    size_t at = after_offset;
    for (size_t seen = 0; seen < count; ++seen) {
      size_t hit = buffer->find(text, at);
      if (hit == std::string::npos) return false;
      at = hit + text.size();
    }
    // Set only when all count occurrences are there, so a partial match returns nothing.
    found = at;
    return true;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  // The end of the stream also ends the wait, as no more text can come.
  changed_.wait_for(lock, timeout, [&] { return matched() || *done; });
  if (!found) matched();
  return found;
}

std::optional<size_t> ServerProcess::WaitForOutput(const std::string& text, size_t after_offset,
                                                   std::chrono::milliseconds timeout) {
  return WaitFor(&out_, &out_done_, text, 1, after_offset, timeout);
}

std::optional<size_t> ServerProcess::WaitForOccurrences(const std::string& text, size_t count,
                                                        size_t after_offset,
                                                        std::chrono::milliseconds timeout) {
  return WaitFor(&out_, &out_done_, text, count, after_offset, timeout);
}

std::optional<size_t> ServerProcess::WaitForErrors(const std::string& text, size_t after_offset,
                                                   std::chrono::milliseconds timeout) {
  return WaitFor(&err_, &err_done_, text, 1, after_offset, timeout);
}

// A copy, because the reader thread may append to out_ as soon as the lock is released.
std::string ServerProcess::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ServerProcess::OutputSince(size_t offset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // substr throws when the offset lies past the end, so such an offset gives an empty string.
  return offset < out_.size() ? out_.substr(offset) : std::string();
}

// Taken before an action, the size can serve as after_offset, so that a later wait matches only
// newer text.
size_t ServerProcess::OutputSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_.size();
}

std::string ServerProcess::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

size_t ServerProcess::CountInOutput(const std::string& text, size_t after_offset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // An empty text would match without moving at forward, and the loop would not end.
  if (text.empty()) return 0;
  for (size_t at = out_.find(text, after_offset); at != std::string::npos;
       at = out_.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

int ServerProcess::OpenDescriptors() const {
  if (pid_ <= 0 || Exited()) return -1;
  return CountEntries(ProcPath(pid_, "fd"));
}

int ServerProcess::OpenSockets() const {
  if (pid_ <= 0 || Exited()) return -1;
  return CountEntries(ProcPath(pid_, "fd"), "socket:");
}

int ServerProcess::Threads() const {
  if (pid_ <= 0 || Exited()) return -1;
  return CountEntries(ProcPath(pid_, "task"));
}

long ServerProcess::ResidentKiB() const {
  if (pid_ <= 0 || Exited()) return -1;
  std::ifstream status(ProcPath(pid_, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the leading blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string ServerProcess::SanitizerReport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t first = std::string::npos;
  // npos is the largest size_t, so marks that are absent never win and the earliest one found
  // remains.
  for (const char* mark : kSanitizerMarks) first = std::min(first, err_.find(mark));
  if (first == std::string::npos) return "";
  // Goes back to the start of the line, to include what precedes the mark, such as the source
  // position before "runtime error:". The report is cut at 16000 bytes.
  size_t begin = err_.rfind('\n', first);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return err_.substr(begin, 16000);
}
