// How the accept loop sorts the failures of real accept() calls: the error
// is read from where the platform keeps it (errno, or WSAGetLastError).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32.h"
#include "server/accept_errors.h"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

namespace {

// Each test starts from an IPv4 TCP socket bound to loopback but not yet listening, brings it into
// one failing state and calls FailedAccept. That helper makes a real accept() fail, reads the
// error and returns the class that the accept loop's own function gives it. No client ever
// connects, so accept() has no connection to return.
class AcceptErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener_, INVALID_SOCKET);
    sockaddr_in address;
    // Zeroing leaves sin_port at 0, so the system picks a free port and runs side by side do not
    // collide.
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
  }

  // The failure of one accept() on the listener.
  AcceptFailure FailedAccept() {
    EXPECT_EQ(accept(listener_, nullptr, nullptr), INVALID_SOCKET);
    // Fetched straight after accept(), since a later system call could overwrite the error.
    const int error = LastAcceptError();
    EXPECT_FALSE(DescribeAcceptError(error).empty());
    return ClassifyAcceptError(error);
  }

  SOCKET listener_ = INVALID_SOCKET;
};

TEST_F(AcceptErrors, ASocketThatIsNotListeningIsFatal) {
  EXPECT_EQ(FailedAccept(), AcceptFailure::kFatal);
}

TEST_F(AcceptErrors, NothingPendingOnANonBlockingListenerIsRetried) {
  ASSERT_EQ(listen(listener_, 1), 0);
#if defined(_WIN32)
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(listener_, FIONBIO, &on), 0);
#else
  ASSERT_EQ(fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK), 0);
#endif
  EXPECT_EQ(FailedAccept(), AcceptFailure::kRetry);
}

TEST_F(AcceptErrors, AClosedListenerIsFatal) {
  ASSERT_EQ(listen(listener_, 1), 0);
  closesocket(listener_);
  // Keeps TearDown from closing the handle twice, and gives accept() an invalid handle instead of
  // a number the system may have handed out again.
  listener_ = INVALID_SOCKET;
  EXPECT_EQ(FailedAccept(), AcceptFailure::kFatal);
}

}  // namespace
