/*
 * Connects to a Unix stream socket, sends the whole request, then collects the answer until the
 * peer closes. One flag, ok, carries the first failure past the later loops, so the descriptor is
 * closed in a single place. The answer is appended to what the caller's string holds, and a
 * failure can leave part of one there.
 */
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "tools/control_client.h"

namespace {

// Longer than the server gives one request: an answer that does not come
// by then never will.
constexpr int kAnswerSeconds = 10;

}  // namespace

bool AskControlSocket(const std::string& path, const std::string& request, std::string& answer,
                      std::string& error) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Keeps one byte for the NUL: with a 108-byte sun_path, 107 bytes are the longest path taken;
  // the memset supplies the terminator.
  if (path.size() >= sizeof address.sun_path) {
    error = path + ": the path is too long for a socket";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const timeval limit{kAnswerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!ok) error = "cannot reach the server at " + path + ": " + std::strerror(errno);
  for (size_t done = 0; ok && done < request.size();) {
    // May take only part of the request; MSG_NOSIGNAL turns a closed peer into an error instead of
    // a SIGPIPE.
    const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("sending the request: ") + std::strerror(errno);
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  char buffer[4096];
  while (ok) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = std::string("reading the answer: ") +
              (errno == EAGAIN ? "no answer in time" : std::strerror(errno));
      ok = false;
    }
  }
  close(fd);
  return ok;
}
