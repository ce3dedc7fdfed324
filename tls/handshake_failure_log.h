// HandshakeFailureLog: one standard-error line for a failed TLS handshake,
// at most once a second for the same peer address, so that a peer that
// fails on purpose cannot fill the log. Any thread may call Report().
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/mutex_handle.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"

class HandshakeFailureLog {
 public:
  HandshakeFailureLog();
  ~HandshakeFailureLog();
  HandshakeFailureLog(const HandshakeFailureLog&) = delete;
  HandshakeFailureLog& operator=(const HandshakeFailureLog&) = delete;

  // Writes "TLS handshake from ADDRESS failed: REASON" unless a line for
  // this address went out within the last second. True when it wrote.
  bool Report(in_addr peer, const std::string& reason) EXCLUDES(lock_);

 private:
  // Beyond this many addresses, those quiet for a second are forgotten.
  static constexpr size_t kPruneAbove = 4096;

  MutexHandle lock_;
  std::unordered_map<uint32_t, timespec> lastLine_ GUARDED_BY(lock_);
};
