/*
 * Runs a TLS client session over a connected socket that the caller opens and closes. Start must
 * succeed before Read or Write: it builds the context, loads the trusted certificates, sets the
 * name to check and drives the handshake, waiting on the socket between steps. Read and Write make
 * one OpenSSL call and pass a result that moved nothing to Classify, which turns it into a
 * direction to wait for, a close or a failure. The error queue and the socket error are cleared
 * before these calls, since both are read afterwards to explain the result.
 */
#include "client/tls_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client_socket.h"

namespace {

// Takes the oldest queued error and drops the rest, so that they cannot be mistaken for the result
// of a later call. Empty when nothing was queued, which lets a caller choose its own words.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// Only IPv4 text counts as an address; anything else is treated as a DNS name.
bool IsAddress(const std::string& host) {
  in_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

// Start can fail before either pointer is set: SSL_CTX_free accepts null, but SSL_shutdown needs a
// session. The socket must still be open here, as close_notify goes out through it.
TlsChannel::~TlsChannel() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // one try at close_notify; the socket closes after
    SSL_free(ssl_);
  }
  SSL_CTX_free(context_);
}

bool TlsChannel::Start(int fd, const std::string& host, const std::string& caFile,
                       std::chrono::steady_clock::time_point deadline, std::string* error) {
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    *error = "TLS: cannot start: " + OpenSslReason();
    return false;
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context_, TLS1_3_VERSION);
  // SSL_write may report fewer bytes than asked, so the caller must advance and call again; a
  // repeated write may pass the same bytes from another address.
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With SSL_VERIFY_PEER and no callback, a chain that does not verify ends the handshake.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context_) != 1) {
      *error = "TLS: cannot read the system's trust store: " + OpenSslReason();
      return false;
    }
  } else {
    // Said plainly first: OpenSSL's own words for a missing file are vague.
    FILE* readable = std::fopen(caFile.c_str(), "r");
    if (readable == nullptr) {
      *error = "TLS: cannot read --ca " + caFile + ": " + std::strerror(errno);
      return false;
    }
    std::fclose(readable);
    if (SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) {
      *error = "TLS: --ca " + caFile + " holds no PEM certificate: " + OpenSslReason();
      return false;
    }
  }
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) {
    *error = "TLS: cannot start: " + OpenSslReason();
    return false;
  }
  // The certificate must name the host asked for: as an address, or as a
  // DNS name (which is also sent as the server name).
  X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
  // A wildcard in the certificate has to fill its whole label: * can match, f* cannot.
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1
                                     : SSL_set1_host(ssl_, host.c_str()) == 1 &&
                                           SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
  if (!named) {
    *error = "TLS: cannot check the certificate against the host name " + host;
    return false;
  }

  // Each round takes the handshake as far as it will go, then waits for the direction OpenSSL
  // asked for. Only a negative wait result is an error; after a time-out the loop goes round once
  // more and the check on left ends it.
  for (;;) {
    ERR_clear_error();
    client_socket::ClearError();
    const int r = SSL_connect(ssl_);
    if (r == 1) return true;
    short events = 0;
    const int kind = SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (kind == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // The verdict is looked at first because a refused certificate also shows up as a general
      // handshake error, which would hide the reason.
      const long verdict = SSL_get_verify_result(ssl_);
      if (verdict != X509_V_OK) {
        *error =
            "TLS: the server's certificate was refused: " +
            std::string(X509_verify_cert_error_string(verdict)) +
            (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH
                 ? " (it is not for " + host + ")"
             : caFile.empty() ? " (not signed by an authority the system trusts)"
                              : " (not signed by the authority in " + caFile + ")");
        return false;
      }
      const std::string reason = OpenSslReason();
      // What a plain port answers with: say so.
      const std::string hint =
          reason == "wrong version number" ? " (is this the server's TLS port?)" : "";
      *error =
          "TLS: the handshake with the server failed: " +
          (!reason.empty()                   ? reason
           : client_socket::LastError() != 0 ? client_socket::ErrorText(client_socket::LastError())
                                             : std::string("the server closed the connection")) +
          hint;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      *error = "TLS: the server did not finish the handshake in time";
      return false;
    }
    if (client_socket::Wait(static_cast<SOCKET>(fd), events, static_cast<int>(left)) < 0) {
      *error = "TLS: cannot wait for the server: " +
               client_socket::ErrorText(client_socket::LastError());
      return false;
    }
  }
}

TlsChannel::Io TlsChannel::Classify(int result, std::string* error) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Io::kWouldBlockRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWouldBlockWrite;
    case SSL_ERROR_ZERO_RETURN:
      *error = "the server closed the connection";
      return Io::kClosed;
    case SSL_ERROR_SYSCALL: {
      const int failure = client_socket::LastError();
      // No error code here means the stream ended without close_notify; that, a reset and a broken
      // pipe all count as the server closing.
      if (failure == 0 || failure == ECONNRESET || failure == EPIPE) {
        *error = "the server closed the connection";
        return Io::kClosed;
      }
      *error = "lost the connection to the server: " + client_socket::ErrorText(failure);
      return Io::kFailed;
    }
    default: {
      const std::string reason = OpenSslReason();
      *error = "TLS: " + (reason.empty() ? std::string("protocol error") : reason);
      return Io::kFailed;
    }
  }
}

TlsChannel::Io TlsChannel::Read(void* buffer, size_t size, size_t* done, std::string* error) {
  ERR_clear_error();
  client_socket::ClearError();
  const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
  if (n > 0) {
    *done = static_cast<size_t>(n);
    return Io::kOk;
  }
  return Classify(n, error);
}

TlsChannel::Io TlsChannel::Write(const void* buffer, size_t size, size_t* done,
                                 std::string* error) {
  ERR_clear_error();
  client_socket::ClearError();
  const int n = SSL_write(ssl_, buffer, static_cast<int>(size));
  if (n > 0) {
    *done = static_cast<size_t>(n);
    return Io::kOk;
  }
  return Classify(n, error);
}

// SSL_pending counts bytes already decrypted; a caller that polls the socket first could wait for
// data it already has.
bool TlsChannel::HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
