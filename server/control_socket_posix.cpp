#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "cluster/cluster_control.h"
#include "platform/thread_handle.h"
#include "protocol/control_command.h"
#include "server/control_service.h"
#include "server/control_socket.h"
#include "server/server_roster.h"

namespace {

// How long one request may take to arrive, or its answer to be taken: a
// tav-admin that stalls holds up the next one no longer than this.
constexpr int kRequestSeconds = 5;

// The path of the socket opened, for RemoveControlSocket: set once on the
// main thread before the stop signals can run it.
std::string* openedPath = nullptr;

struct ControlPort {
  int listener;
  ControlService* service;
};

// The server's one service: made once on the main thread, before the
// control thread and the cluster's requests can use it; never destroyed.
ControlService* service = nullptr;

std::string AnswerForCluster(const std::string& line) { return service->AnswerHere(line); }

bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "the path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// A socket left by a server that ended without removing it is removed; one
// that answers belongs to a running server and is kept.
bool ClearStale(const std::string& path, const sockaddr_un& address, std::string& error) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    error = "it exists and is no socket";
    return false;
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool answered = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                              sizeof address) == 0;
  if (probe >= 0) close(probe);
  if (answered) {
    error = "another server answers on it";
    return false;
  }
  unlink(path.c_str());
  return true;
}

int Open(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error) || !ClearStale(path, address, error)) return -1;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // Created under the process's umask (the unit's is 0077), then opened to
  // the group: before the chmod it is only narrower.
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0660) != 0 || listen(listener, 8) != 0) {
    error = std::strerror(errno);
    close(listener);
    return -1;
  }
  return listener;
}

// Reads the request line, without its newline: false for a peer that sent
// none in time or too long a line.
bool ReadLine(int connection, std::string& line) {
  char buffer[512];
  while (line.size() < ControlCommand::kMaxLine) {
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buffer, static_cast<size_t>(n));
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      return true;
    }
  }
  return false;
}

void WriteAll(int connection, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(connection, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Serve(ControlPort& port, int connection) {
  const timeval limit{kRequestSeconds, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string line;
  if (ReadLine(connection, line))
    WriteAll(connection, port.service->Answer(line));
  else
    WriteAll(connection, "error no request line\n");
}

// The control socket's one thread: one request at a time, for the life of
// the process.
DWORD WINAPI ControlThread(LPVOID parameter) {
  ControlPort& port = *static_cast<ControlPort*>(parameter);
  for (;;) {
    const int connection = accept4(port.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) sleep(1);
        continue;
      }
      std::fprintf(stderr, "tav-server: control socket: accept: %s; tav-admin is shut out\n",
                   std::strerror(errno));
      return 0;
    }
    Serve(port, connection);
    close(connection);
  }
}

}  // namespace

void StartControlSocket(const DatabaseSettings& settings, const std::string& configFile,
                        const ClusterSettings& cluster) {
  service = new ControlService(ServerRoster(), cluster.node, settings.notice_sender,
                               settings.max_sessions);
  std::string error;
  if (!clusterControl.Start(cluster, AnswerForCluster, error)) {
    std::fprintf(stderr, "tav-server: cluster: %s\n", error.c_str());
    std::exit(2);
  }
  const std::string path = ControlSocketPath(settings, configFile);
  if (path.empty()) return;
  const bool chosen = !settings.control_socket.empty();
  const int listener = Open(path, error);
  if (listener < 0) {
    std::fprintf(stderr, "tav-server: control socket %s: %s%s\n", path.c_str(), error.c_str(),
                 chosen ? "" : "; going on without it (set control_socket)");
    if (chosen) std::exit(2);
    return;
  }
  openedPath = new std::string(path);
  // Lives as long as the process, as its thread does.
  ControlPort* port = new ControlPort{listener, service};
  ThreadHandle thread;  // runs as long as the process; nobody waits for it
  if (!thread.Start(ControlThread, port, false)) {
    std::fprintf(stderr, "tav-server: no thread for the control socket; tav-admin is shut out\n");
    if (chosen) std::exit(2);
  }
}

void RemoveControlSocket() {
  if (openedPath != nullptr) unlink(openedPath->c_str());
}
