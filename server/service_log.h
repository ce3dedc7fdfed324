// ServiceLog: the Windows service's log file, tav-server.log, into which the
// service copies its server's output. Once the file has reached its limit,
// the next write first renames it to the same name with ".1" (replacing the
// one before) and begins a new one. It also keeps the last of what was
// written, for the event log when the server fails. One thread (the
// service's copying thread) writes it; service_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32.h"

class ServiceLog {
 public:
  // limitBytes: the size past which the file is rotated; keptBytes: how much
  // of the last written LastWords() returns.
  ServiceLog(std::string path, int64_t limitBytes, size_t keptBytes);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Opens (or creates) the file to append to; false with GetLastError()'s
  // reason when it cannot.
  bool Open();

  // Appends data. A write the file refuses is lost (the server goes on);
  // after a failed rotation every write tries again.
  void Write(const char* data, size_t length);

  // The last keptBytes written (all of it when less).
  std::string LastWords() const;

  const std::string& path() const { return path_; }

 private:
  void Rotate();

  const std::string path_;
  const int64_t limitBytes_;
  const size_t keptBytes_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  int64_t size_ = 0;
  std::string words_;
};
