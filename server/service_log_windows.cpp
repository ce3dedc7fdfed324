/*
 * Appends output to a file and keeps a bounded tail of it in memory. Write rotates first when
 * needed, then feeds both; the tail grows even when the file takes nothing, so LastWords still has
 * the text.
 */
#include "server/service_log.h"

#include <utility>

ServiceLog::ServiceLog(std::string path, int64_t limitBytes, size_t keptBytes)
    : path_(std::move(path)), limitBytes_(limitBytes), keptBytes_(keptBytes) {}

ServiceLog::~ServiceLog() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool ServiceLog::Open() {
  // Append-only; readers (an operator's viewer) may keep it open meanwhile.
  file_ = CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  GetFileSizeEx(file_, &size);
  size_ = size.QuadPart;
  return true;
}

void ServiceLog::Write(const char* data, size_t length) {
  // Tested before writing, so the file may pass limitBytes_ by one chunk.
  if (size_ >= limitBytes_ || file_ == INVALID_HANDLE_VALUE) Rotate();
  DWORD written = 0;
  if (file_ != INVALID_HANDLE_VALUE &&
      WriteFile(file_, data, static_cast<DWORD>(length), &written, nullptr))
    size_ += written;
  words_.append(data, length);
  // Cutting only past twice keptBytes_ spares a shift on every write: with 100 kept, 201 bytes
  // become 100.
  if (words_.size() > 2 * keptBytes_) words_.erase(0, words_.size() - keptBytes_);
}

std::string ServiceLog::LastWords() const {
  return words_.size() > keptBytes_ ? words_.substr(words_.size() - keptBytes_) : words_;
}

void ServiceLog::Rotate() {
  if (file_ != INVALID_HANDLE_VALUE) {
    // Opened without FILE_SHARE_DELETE, the file cannot be renamed while this handle is open.
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    const std::string previous = path_ + ".1";
    MoveFileExA(path_.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  Open();  // when it fails, the lines are lost until a later write opens it
}
