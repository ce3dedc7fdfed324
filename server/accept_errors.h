// Which accept() failures the server lives through.
#pragma once

#include <string>

enum class AcceptFailure {
  kRetry,           // the client went away, or a signal: accept again at once
  kPauseThenRetry,  // out of descriptors or memory: wait a little, then again
  kFatal,           // the listening socket itself is broken
};

AcceptFailure ClassifyAcceptError(int error);

// The error of the accept() that just failed (errno, or WSAGetLastError on
// Windows), and its text for the log.
int LastAcceptError();
std::string DescribeAcceptError(int error);
