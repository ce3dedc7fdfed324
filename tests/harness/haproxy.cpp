/*
 * Runs one haproxy child process for a test, from writing its configuration to removing its
 * folder. The constructor goes through folder, port, configuration, spawn and a wait for the port,
 * and returns early at the first failure. pid_ carries the state: it is positive only while a
 * child is held, and Running() and Stop() rely on that. The log file in the folder supplies the
 * text for failure messages.
 */
#include "tests/harness/haproxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/harness/process_state.h"
#include "tests/harness/server_process.h"
#include "tests/harness/spawn_child.h"

namespace {

constexpr std::chrono::seconds kStartBound{10};
constexpr std::chrono::seconds kStopGrace{5};

// The leading space matters: the result is appended directly after the backend port in the
// configuration's server line.
const char* ServerOption(Haproxy::Header header) {
  switch (header) {
    case Haproxy::Header::kNone:
      return "";
    case Haproxy::Header::kVersion1:
      return " send-proxy";
    case Haproxy::Header::kVersion2:
      return " send-proxy-v2";
  }
  return "";
}

}  // namespace

std::string Haproxy::BinaryPath() {
  if (const char* path = std::getenv("TAV_TESTKIT_HAPROXY")) return path;
  if (access("/usr/sbin/haproxy", X_OK) == 0) return "/usr/sbin/haproxy";
  return "haproxy";
}

Haproxy::Haproxy(Options options) : options_(std::move(options)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tav-haproxy-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the writable buffer. folder_ is set
  // only once this has succeeded, which keeps the destructor from removing a folder that was not
  // made here.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a folder for haproxy";
    return;
  }
  folder_ = pattern;
  port_ = ServerProcess::FreePort();
  if (port_ == 0) {
    ADD_FAILURE() << "no free port for haproxy";
    return;
  }
  // TCP mode: haproxy connects to the backend as soon as a client connects,
  // and sends the header first.
  const std::string config = folder_ + "/haproxy.cfg";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // haproxy is started on the file.
  std::ofstream(config) << "global\n"
                           "  maxconn 4096\n"
                           "defaults\n"
                           "  mode tcp\n"
                           "  timeout connect 5s\n"
                           "  timeout client 2m\n"
                           "  timeout server 2m\n"
                           "frontend tav\n"
                           "  bind 127.0.0.1:"
                        << port_
                        << "\n"
                           "  default_backend tav\n"
                           "backend tav\n"
                           "  server tav 127.0.0.1:"
                        << options_.backend_port << ServerOption(options_.header) << " source "
                        << options_.source << "\n";

  const int log = open((folder_ + "/haproxy.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ChildLaunch launch;
  // -db keeps haproxy in the foreground, so the spawned pid stays the one to watch and signal.
  launch.argv = {BinaryPath(), "-db", "-f", config};
  launch.env = ChildEnvironment({}, {});
  launch.stdout_fd = log;
  launch.stderr_fd = log;
  const pid_t pid = SpawnChild(launch);
  if (log >= 0) close(log);
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start " << BinaryPath();
    return;
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!PortListens(pid_, port_)) {
    if (WaitForChildExit(pid_, std::chrono::milliseconds(0))) {
      const std::string said = Log();
      // Nothing said: it could not be run at all.
      ADD_FAILURE() << BinaryPath() << " ended at start:\n"
                    << (said.empty() ? "(nothing said; is Debian's haproxy installed? "
                                       "scripts/install-deps.sh test installs it)"
                                     : said);
      // The child has already ended; clearing pid_ keeps Stop from signalling a number that may
      // since belong to another process.
      pid_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << BinaryPath() << " does not listen on port " << port_ << ":\n" << Log();
      Stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// haproxy is stopped first because its log lies in the folder. The error_code overload keeps a
// failed removal from throwing out of the destructor.
Haproxy::~Haproxy() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string Haproxy::Log() const {
  std::ifstream file(folder_ + "/haproxy.log");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The first check makes repeated calls harmless and also guards kill, which takes -1 to mean every
// process the caller may signal. If even SIGKILL brings no exit within the bound, pid_ is kept, so
// Running() stays true and a later call tries again.
bool Haproxy::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  if (!WaitForChildExit(pid_, kStopGrace)) {
    kill(pid_, SIGKILL);
    if (!WaitForChildExit(pid_, kStopGrace)) {
      ADD_FAILURE() << "haproxy " << pid_ << " does not end";
      return false;
    }
  }
  pid_ = -1;
  return true;
}
