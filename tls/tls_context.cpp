#include "tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The first error OpenSSL queued, as its reason text; the queue is emptied.
std::string TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

std::string UnreadableFileReason(const std::string& path) {
  if (path.empty()) return "not set";
  // A folder opens for reading on some systems and not on others: it is
  // named as such on all.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::strerror(errno);
  std::fclose(file);
  return "";
}

TlsContext::TlsContext() { lock_.Create(); }

TlsContext::~TlsContext() {
  MutexLock hold(lock_);
  SSL_CTX_free(context_);
  context_ = nullptr;
}  // the lock closes with its handle

bool TlsContext::Load(const std::string& certificateFile, const std::string& keyFile,
                      std::string* error) {
  for (const std::string* file : {&certificateFile, &keyFile}) {
    const std::string reason = UnreadableFileReason(*file);
    if (!reason.empty()) {
      *error = *file + ": cannot read: " + reason;
      return false;
    }
  }
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    *error = "cannot make a TLS context: " + TakeOpenSslError();
    return false;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // No renegotiation, and no compression: neither is wanted here.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The writes into a session come in pieces, never retried from another
  // buffer, but a partial write must go on from where it stopped.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
    *error = certificateFile + ": not a usable PEM certificate: " + TakeOpenSslError();
    SSL_CTX_free(context);
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    const std::string reason = TakeOpenSslError();
    *error = mismatch
                 ? keyFile + ": the key does not belong to the certificate in " + certificateFile
                 : keyFile + ": not a usable PEM private key: " + reason;
    SSL_CTX_free(context);
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    *error = keyFile + ": the key does not belong to the certificate in " + certificateFile;
    ERR_clear_error();
    SSL_CTX_free(context);
    return false;
  }
  SSL_CTX* old;
  {
    MutexLock hold(lock_);
    old = context_;
    context_ = context;
    certificateFile_ = certificateFile;
    keyFile_ = keyFile;
  }
  SSL_CTX_free(old);
  return true;
}

bool TlsContext::Reload(std::string* error) {
  std::string certificateFile, keyFile;
  {
    MutexLock hold(lock_);
    certificateFile = certificateFile_;
    keyFile = keyFile_;
  }
  return Load(certificateFile, keyFile, error);
}

SSL* TlsContext::NewSession() {
  MutexLock hold(lock_);
  if (context_ == nullptr) return nullptr;
  return SSL_new(context_);
}

SSL_CTX* TlsContext::ShareContext() {
  MutexLock hold(lock_);
  if (context_ == nullptr || SSL_CTX_up_ref(context_) != 1) return nullptr;
  return context_;
}
