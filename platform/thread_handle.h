// ThreadHandle: owns one Win32 thread handle, closed with it. Closing the
// handle does not stop the thread: a running thread ends on its own.
#pragma once

#include "platform/handle_check.h"
#include "platform/win32.h"

class ThreadHandle {
 public:
  ThreadHandle() = default;
  ~ThreadHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Starts start(parameter) on a new thread, at once or suspended until
  // Resume, with stackSize bytes of stack (0: the system's default). False
  // when no thread could be made; errno then says why. The size is the
  // stack's whole address range, reserved, not memory committed up front:
  // Windows otherwise commits that much at once and reserves the program's
  // default (megabytes) around it, which thousands of connection threads
  // cannot afford.
  bool Start(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended, size_t stackSize = 0) {
    DWORD flags = suspended ? CREATE_SUSPENDED : 0;
    if (stackSize != 0) flags |= STACK_SIZE_PARAM_IS_A_RESERVATION;
    handle_ = CreateThread(nullptr, stackSize, start, parameter, flags, nullptr);
    return handle_ != nullptr;
  }
  void Resume() { CheckHandleCall(ResumeThread(handle_) != 0xFFFFFFFFu, "thread resume"); }
  // Waits until the thread has returned.
  void Wait() {
    CheckHandleCall(WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0, "thread wait");
  }
  // True once the thread has returned; never waits.
  bool HasEnded() const {
    const DWORD result = WaitForSingleObject(handle_, 0);
    CheckHandleCall(result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT, "thread wait");
    return result == WAIT_OBJECT_0;
  }
  bool started() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};
