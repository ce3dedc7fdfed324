/*
 * Runs one nats-server child process and asks its monitoring port about routes. The constructor
 * settles the port and calls Start, which builds the command line from options_, spawns the child
 * and polls until the port accepts a connection. Stop ends the child, and Start may then be called
 * again with the same options. pid_ is positive only while a child is held, and Start, Stop and
 * RouteCount check it first.
 */
#include "tests/harness/nats_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/harness/server_process.h"
#include "tests/harness/spawn_child.h"

namespace {

constexpr std::chrono::seconds kStartBound{10};
constexpr std::chrono::seconds kStopGrace{5};

// A completed connect is the whole test; the connection is closed at once and nothing is sent.
bool TakesConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The body of http://127.0.0.1:port/path, or empty.
std::string HttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Each recv gives up after 2 seconds, so a server that accepts but does not answer cannot block
  // a polling caller for good.
  timeval bound{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // An HTTP/1.0 request lets the reply end with the connection and rules out a chunked body, so
    // reading until recv returns 0 is enough.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; without it SIGPIPE
    // could end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

}  // namespace

// Returns -1 when there is no answer to read, as with a stopped server or no monitoring port, and
// 0 when the server itself reports no routes.
int NatsServer::RouteCount() const {
  if (pid_ <= 0 || options_.monitorPort == 0) return -1;
  const std::string body = HttpGet(options_.monitorPort, "/routez");
  const std::string key = "\"num_routes\":";
  const size_t at = body.find(key);
  if (at == std::string::npos) return -1;
  // atoi skips blanks and stops at the first non-digit, so "num_routes": 2, gives 2 without a JSON
  // parser.
  return std::atoi(body.c_str() + at + key.size());
}

std::string NatsServer::BinaryPath() {
  if (const char* path = std::getenv("TAV_TESTKIT_NATS_SERVER")) return path;
  if (access("/usr/sbin/nats-server", X_OK) == 0) return "/usr/sbin/nats-server";
  return "nats-server";
}

NatsServer::NatsServer(NatsOptions options) : options_(std::move(options)) {
  // The chosen port is stored in options_, so a restart listens on the same port and Url() stays
  // valid.
  if (options_.port == 0) options_.port = ServerProcess::FreePort();
  EXPECT_NE(options_.port, 0) << "no free port for nats-server";
  if (options_.port != 0) Start();
}

NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(options_.port); }

bool NatsServer::Start() {
  if (pid_ > 0) return true;
  ChildLaunch launch;
  launch.argv = {BinaryPath(), "-a", "127.0.0.1", "-p", std::to_string(options_.port)};
  if (!options_.user.empty()) {
    launch.argv.insert(launch.argv.end(), {"--user", options_.user, "--pass", options_.password});
  }
  if (!options_.token.empty()) launch.argv.insert(launch.argv.end(), {"--auth", options_.token});
  if (options_.routePort != 0) {
    std::string routes;
    for (const int port : options_.peerRoutePorts)
      routes +=
          (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
    launch.argv.insert(launch.argv.end(), {"--cluster_name", options_.clusterName, "--cluster",
                                           "nats://127.0.0.1:" + std::to_string(options_.routePort),
                                           "--routes", routes});
  }
  if (options_.monitorPort != 0)
    launch.argv.insert(launch.argv.end(), {"-m", std::to_string(options_.monitorPort)});
  launch.env = ChildEnvironment({}, {});
  const pid_t pid = SpawnChild(launch);
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start " << BinaryPath();
    return false;
  }
  // pid_ is set before the wait so that Stop can end the child if the deadline passes.
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!TakesConnections(options_.port)) {
    // An early exit is checked for in each round, so a server that fails at once is reported
    // without waiting out kStartBound.
    if (WaitForChildExit(pid_, std::chrono::milliseconds(0))) {
      ADD_FAILURE() << BinaryPath() << " ended at start (port " << options_.port << ")";
      // The child is gone, so its number must not be signalled later; this also lets Start be
      // tried again.
      pid_ = -1;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << BinaryPath() << " takes no connections on port " << options_.port;
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool NatsServer::Stop() {
  // Returning here makes a second call harmless and keeps -1 from reaching kill, where it would
  // address every process the caller may signal.
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  // SIGKILL follows only after the grace period, which gives the server time to shut down by
  // itself. Both waits together are bounded by twice kStopGrace, 10 seconds.
  if (!WaitForChildExit(pid_, kStopGrace)) {
    kill(pid_, SIGKILL);
    if (!WaitForChildExit(pid_, kStopGrace)) {
      ADD_FAILURE() << "nats-server " << pid_ << " does not end";
      return false;
    }
  }
  pid_ = -1;
  return true;
}
