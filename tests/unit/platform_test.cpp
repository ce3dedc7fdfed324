// What the server relies on from the platform layer.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/socket_relay.h"
#include "platform/thread_handle.h"
#include "platform/win32.h"

namespace {

std::atomic<int> runs{0};

DWORD WINAPI CountRun(LPVOID) {
  ++runs;
  return 0;
}

DWORD WINAPI WaitForEvent(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

TEST(Platform, StartupAcceptsVersion22) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
#if defined(_WIN32)
  // Windows answers a newer request with the newest version it has.
  if (WSAStartup(MAKEWORD(3, 0), &data) == 0) {
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  }
#else
  EXPECT_NE(WSAStartup(MAKEWORD(3, 0), &data), 0);
#endif
}

TEST(Platform, ManualResetEventStaysSignalledUntilReset) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);  // still signalled
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(Platform, AutoResetEventLetsOneWaitThrough) {
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Platform, ThreadWaitTellsRunningFromEnded) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(thread);
  CloseHandle(gate);
}

TEST(Platform, SuspendedThreadRunsOnlyAfterResume) {
  runs = 0;
  HANDLE thread = CreateThread(nullptr, 0, CountRun, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_EQ(runs.load(), 0);
  ResumeThread(thread);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 1);
  CloseHandle(thread);
}

DWORD WINAPI WaitThenCount(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  ++runs;
  return 0;
}

TEST(Platform, ClosingARunningThreadsHandleLetsItFinish) {
  runs = 0;
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WaitThenCount, gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(gate);
  for (int i = 0; i < 5000 && runs.load() == 0; ++i) {
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(probe, 1);  // a bounded poll for the thread's count
    CloseHandle(probe);
  }
  EXPECT_EQ(runs.load(), 1);
  CloseHandle(gate);
}

// The owning thread type: a moved handle still joins its thread, and a
// detached (or dropped) one lets it finish on its own.
TEST(Platform, ThreadHandleJoinsWhereItMovesAndDetachLetsTheThreadFinish) {
  runs = 0;
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ThreadHandle first;
  ASSERT_TRUE(first.Start(WaitThenCount, gate, false));
  ThreadHandle moved(std::move(first));
  EXPECT_FALSE(first.started());
  ASSERT_TRUE(moved.started());
  ThreadHandle assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.started());
  EXPECT_FALSE(assigned.HasEnded());
  SetEvent(gate);
  assigned.Wait();
  EXPECT_TRUE(assigned.HasEnded());
  EXPECT_EQ(runs.load(), 1);

  ResetEvent(gate);
  {
    ThreadHandle detached;
    ASSERT_TRUE(detached.Start(WaitThenCount, gate, false));
    detached.Detach();
    EXPECT_FALSE(detached.started());
    ThreadHandle dropped;
    ASSERT_TRUE(dropped.Start(WaitThenCount, gate, false));
  }
  SetEvent(gate);
  for (int i = 0; i < 5000 && runs.load() < 3; ++i) {
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(probe, 1);  // a bounded poll for the threads' counts
    CloseHandle(probe);
  }
  EXPECT_EQ(runs.load(), 3);
  CloseHandle(gate);
}

DWORD WINAPI TryMutex(LPVOID mutex) {
  return WaitForSingleObject(static_cast<HANDLE>(mutex), 0) == WAIT_TIMEOUT ? 1 : 0;
}

TEST(Platform, MutexIsOwnedByTheThreadThatWaitedForIt) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursive for its owner
  HANDLE other = CreateThread(nullptr, 0, TryMutex, mutex, 0, nullptr);
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));  // no longer owned
  CloseHandle(mutex);
}

#if defined(_WIN32)
// A connected pair of TCP sockets on the loopback interface: Windows has no
// socketpair().
void LoopbackPair(SOCKET pair[2]) {
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  pair[0] = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(pair[0], reinterpret_cast<sockaddr*>(&address), length), 0);
  pair[1] = accept(listener, nullptr, nullptr);
  ASSERT_NE(pair[1], INVALID_SOCKET);
  closesocket(listener);
}

TEST(Platform, SendToAGonePeerReturnsAnError) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
  ASSERT_NO_FATAL_FAILURE(LoopbackPair(pair));
  closesocket(pair[1]);
  // The first sends may still be taken before the peer's reset arrives.
  const char byte = 'x';
  int result = 0;
  for (int i = 0; i < 200 && result != SOCKET_ERROR; ++i) {
    result = send(pair[0], &byte, 1, 0);
    if (result != SOCKET_ERROR) Sleep(5);
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED) << error;
  EXPECT_EQ(closesocket(pair[0]), 0);
  EXPECT_EQ(closesocket(pair[0]), SOCKET_ERROR);  // closed once only
}
#else
TEST(Platform, SendToAGonePeerReturnsAnError) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  closesocket(pair[1]);
  const char byte = 'x';
  EXPECT_EQ(send(pair[0], &byte, 1, 0), SOCKET_ERROR);  // the process is still here
  EXPECT_EQ(errno, EPIPE);
  closesocket(pair[0]);
}
#endif

// POSIX threads: the size asked for is the thread's whole stack. (On Windows
// it is what is committed at first, within the program's reserve.)
#if !defined(_WIN32)
// The sanitizers' runtimes raise thread stacks to sizes of their own.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kStacksResized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kStacksResized = true;
#else
constexpr bool kStacksResized = false;
#endif
#else
constexpr bool kStacksResized = false;
#endif

size_t stackSeen = 0;

DWORD RecordStackSize(LPVOID) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stackSeen);
    pthread_attr_destroy(&attr);
  }
  return 0;
}

TEST(Platform, ThreadsRunOnTheStackSizeAskedFor) {
  const struct {
    size_t asked;
    size_t least;
    size_t most;
  } cases[] = {
      {256 * 1024, 256 * 1024, 256 * 1024 + 64 * 1024},
      {1, 1, 256 * 1024},  // below the system's least: raised to it, not refused
  };
  for (const auto& c : cases) {
    stackSeen = 0;
    HANDLE thread = CreateThread(nullptr, c.asked, RecordStackSize, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr) << c.asked;
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_GE(stackSeen, c.least) << c.asked;
    if (!kStacksResized) {
      EXPECT_LE(stackSeen, c.most) << c.asked;
    }
    // The owning type passes the size on.
    stackSeen = 0;
    ThreadHandle owned;
    ASSERT_TRUE(owned.Start(RecordStackSize, nullptr, false, c.asked)) << c.asked;
    owned.Wait();
    EXPECT_GE(stackSeen, c.least) << c.asked;
    if (!kStacksResized) {
      EXPECT_LE(stackSeen, c.most) << c.asked;
    }
  }
}
#endif

// The whole address range of the calling thread's stack.
size_t OwnStackRange() {
#if defined(_WIN32)
  // The committed pages at the top hold this frame; the reservation begins
  // at their allocation's base.
  MEMORY_BASIC_INFORMATION region;
  const int here = 0;
  if (VirtualQuery(&here, &region, sizeof region) == 0) return 0;
  const auto top = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
  return top - reinterpret_cast<uintptr_t>(region.AllocationBase);
#else
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
#endif
}

std::atomic<size_t> rangeSeen{0};

DWORD WINAPI RecordStackRange(LPVOID) {
  rangeSeen = OwnStackRange();
  return 0;
}

// A connection thread's stack size bounds its address range. On Windows a
// size passed as the amount to commit would leave the program's default
// reserve (megabytes) around each thread.
TEST(Platform, AThreadHandlesStackSizeIsItsWholeRange) {
  constexpr size_t kAsked = 256 * 1024;
  ThreadHandle thread;
  ASSERT_TRUE(thread.Start(RecordStackRange, nullptr, true, kAsked));
  thread.Resume();
  thread.Wait();
  EXPECT_GE(rangeSeen.load(), kAsked);
#if defined(_WIN32)
  // A commitment would come inside the program's default reserve.
  const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  EXPECT_LT(rangeSeen.load(), nt->OptionalHeader.SizeOfStackReserve);
  // wine raises every reservation to 1 MiB at least; Windows keeps the size.
  const bool kResized =
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
  const bool kResized = kStacksResized;
#endif
  // Within a guard page or two and the system's rounding.
  if (!kResized) {
    EXPECT_LE(rangeSeen.load(), kAsked + 64 * 1024);
  }
}

// The socket pair the TLS pump hands to the server: bytes both ways, a
// non-blocking end that has nothing says so, and the end of one side's
// sending is the end of the other's stream, while the other way stays open.
TEST(Platform, ASocketPairRelaysBothWaysAndEndsOneSideAtATime) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET ends[2] = {INVALID_SOCKET, INVALID_SOCKET};
  std::string error;
  ASSERT_TRUE(MakeSocketPair(ends, &error)) << error;
  SetSocketNonBlocking(ends[0]);
  char buffer[16] = {};
  EXPECT_EQ(ReceiveSome(ends[0], buffer, sizeof buffer), kSocketWouldBlock);

  ASSERT_EQ(SendSome(ends[1], "hello", 5), 5);
  pollfd entry = {ends[0], POLLIN, 0};
  ASSERT_TRUE(WaitForSockets(&entry, 1, 5000));
  ASSERT_EQ(ReceiveSome(ends[0], buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  ShutdownSending(ends[0]);
  ASSERT_EQ(recv(ends[1], buffer, sizeof buffer, 0), 0) << "no end of stream after the shutdown";
  ASSERT_EQ(SendSome(ends[1], "back", 4), 4) << "the other way closed with it";
  entry.revents = 0;
  ASSERT_TRUE(WaitForSockets(&entry, 1, 5000));
  EXPECT_EQ(ReceiveSome(ends[0], buffer, sizeof buffer), 4);

  closesocket(ends[1]);
  entry.revents = 0;
  ASSERT_TRUE(WaitForSockets(&entry, 1, 5000));
  EXPECT_EQ(ReceiveSome(ends[0], buffer, sizeof buffer), 0);
  closesocket(ends[0]);
}

}  // namespace
