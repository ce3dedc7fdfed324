// ThreadHandle: owns one thread's Win32 handle, the one type through which
// the server makes a thread. Each thread started through it ends in one of
// two ways, chosen by its owner:
//  - joined: Wait returns once the thread has returned; the handle stays
//    valid (HasEnded is then true) and closes with the ThreadHandle;
//  - detached: Detach (or destroying or assigning over a handle that still
//    holds a thread) closes the handle at once; the thread runs on and its
//    resources go when it returns. Nothing can wait for it afterwards, so it
//    must not use what its starter frees.
// A ThreadHandle moves (the thread goes with it; the source is left empty)
// but does not copy. The stack size asked for at Start is kept by the
// system for the thread's life.
#pragma once

#include "platform/handle_check.h"
#include "platform/win32.h"

class ThreadHandle {
 public:
  ThreadHandle() = default;
  ~ThreadHandle() { Detach(); }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ThreadHandle(ThreadHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      Detach();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }

  // Starts start(parameter) on a new thread, at once or suspended until
  // Resume, with stackSize bytes of stack (0: the system's default). A
  // thread this handle still held is detached first. False when no thread
  // could be made; errno then says why. The size is the stack's whole
  // address range, reserved, not memory committed up front: Windows
  // otherwise commits that much at once and reserves the program's default
  // (megabytes) around it, which thousands of connection threads cannot
  // afford.
  bool Start(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended, size_t stackSize = 0) {
    Detach();
    DWORD flags = suspended ? CREATE_SUSPENDED : 0;
    if (stackSize != 0) flags |= STACK_SIZE_PARAM_IS_A_RESERVATION;
    handle_ = CreateThread(nullptr, stackSize, start, parameter, flags, nullptr);
    return handle_ != nullptr;
  }
  void Resume() { CheckHandleCall(ResumeThread(handle_) != 0xFFFFFFFFu, "thread resume"); }
  // Waits until the thread has returned (joins it).
  void Wait() {
    CheckHandleCall(WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0, "thread wait");
  }
  // True once the thread has returned; never waits.
  bool HasEnded() const {
    const DWORD result = WaitForSingleObject(handle_, 0);
    CheckHandleCall(result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT, "thread wait");
    return result == WAIT_OBJECT_0;
  }
  // Lets the thread run on by itself and leaves this handle empty; a no-op
  // on an empty one.
  void Detach() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }
  // True while this handle holds a thread (started, not detached).
  bool started() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};
