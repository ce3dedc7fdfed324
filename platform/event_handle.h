// EventHandle: owns one Win32 event handle, closed with it.
#pragma once

#include "platform/handle_check.h"
#include "platform/win32.h"

class EventHandle {
 public:
  EventHandle() = default;
  ~EventHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;

  // Creates the unnamed event: manual reset or not, signalled or not. False
  // when that failed.
  bool Create(bool manualReset, bool signalled) {
    handle_ = CreateEventA(nullptr, manualReset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr);
    return handle_ != nullptr;
  }
  void Set() { CheckHandleCall(SetEvent(handle_) != FALSE, "event set"); }
  void Reset() { CheckHandleCall(ResetEvent(handle_) != FALSE, "event reset"); }
  // Waits until the event is signalled.
  void Wait() {
    CheckHandleCall(WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0, "event wait");
  }
  // Waits at most milliseconds: true when the event was signalled.
  bool WaitFor(DWORD milliseconds) {
    const DWORD result = WaitForSingleObject(handle_, milliseconds);
    CheckHandleCall(result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT, "event wait");
    return result == WAIT_OBJECT_0;
  }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};
