// TlsChannel: the client side of one TLS session over a connected,
// non-blocking socket. The handshake checks the server's certificate chain
// against the system's trust store, or only against the CA certificates in
// caFile when one is given, and checks that the certificate names the host
// the member asked for; there is no way to skip either check. One thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class TlsChannel {
 public:
  enum class Io { kOk, kWouldBlockRead, kWouldBlockWrite, kClosed, kFailed };

  TlsChannel() = default;
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Runs the handshake on fd until the deadline. False with *error saying
  // what was wrong (which file, which check) otherwise.
  bool Start(int fd, const std::string& host, const std::string& caFile,
             std::chrono::steady_clock::time_point deadline, std::string* error);

  // Like recv and send: kOk with *done bytes, or why nothing moved.
  Io Read(void* buffer, size_t size, size_t* done, std::string* error);
  Io Write(const void* buffer, size_t size, size_t* done, std::string* error);
  // Whether decrypted bytes wait inside the session (poll cannot see them).
  bool HasBuffered() const;

 private:
  Io Classify(int result, std::string* error);

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};
