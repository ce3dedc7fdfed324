// SocketHandle: owns one socket and closes it in its destructor. Move-only.
// Shutdown ends both directions without closing, which wakes a thread
// blocked receiving on it while the descriptor stays this socket's: a
// closed descriptor number is handed to the next accept at once, so the
// owner closes only after every thread that uses the socket is done.
#pragma once

#include <utility>

#include "platform/socket_wait.h"
#include "platform/win32.h"

class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(SOCKET socket) : socket_(socket) {}
  ~SocketHandle() { Close(); }
  SocketHandle(SocketHandle&& other) noexcept : socket_(other.socket_) {
    other.socket_ = INVALID_SOCKET;
  }
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    }
    return *this;
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }

  void Shutdown() {
    if (valid()) ShutdownAndWake(socket_);
  }
  // The next close resets the connection instead of handing the peer what
  // the socket still holds: for a peer cut off because it took too long.
  void DiscardUnsentOnClose() {
    if (!valid()) return;
    linger discard{};
    discard.l_onoff = 1;
    discard.l_linger = 0;
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&discard),
               sizeof discard);
  }
  void Close() {
    if (valid()) closesocket(std::exchange(socket_, INVALID_SOCKET));
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};
