// TlsContext: the server side of TLS, built from a certificate chain and a
// private key in PEM files. TLS 1.2 and 1.3 only, with the library's default
// ciphers. Reload() builds a new context from the same files and swaps it in
// for connections that start afterwards; a session already made keeps the
// context it was made with (OpenSSL counts the references), so nothing that
// is running is dropped. Any thread may call any member.
#pragma once

#include <string>

#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Reads the certificate chain and the key; false, with *error saying which
  // file and what was wrong (never the key's content), when either cannot be
  // read, is not PEM or the two do not match. The context in use is kept.
  bool Load(const std::string& certificateFile, const std::string& keyFile, std::string* error)
      EXCLUDES(lock_);
  // Load() again from the files of the last successful Load().
  bool Reload(std::string* error) EXCLUDES(lock_);

  // A new server-side session from the current context, or nullptr (no
  // context loaded, or out of memory). The caller frees it with SSL_free.
  SSL* NewSession() EXCLUDES(lock_);
  // The current context itself, one more reference to it, or nullptr (none
  // loaded): for a library that makes its sessions itself. The caller lets
  // the reference go with SSL_CTX_free; a reload meanwhile leaves it as it is.
  SSL_CTX* ShareContext() EXCLUDES(lock_);

 private:
  MutexHandle lock_;
  SSL_CTX* context_ GUARDED_BY(lock_) = nullptr;
  std::string certificateFile_ GUARDED_BY(lock_);
  std::string keyFile_ GUARDED_BY(lock_);
};

// A file that the server cannot open for reading: the reason, else empty.
// For the start-up check, which is clearer than what OpenSSL reports.
std::string UnreadableFileReason(const std::string& path);
