// Shared pieces of the end-to-end tests of the connection pipeline: the
// console lines the server writes (platform/console_lines.h), a fixture with a fresh server per
// test, and members added once per test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/console_lines.h"
#include "tests/harness/private_database.h"
#include "tests/harness/server_process.h"

namespace e2e {

// The server's console lines (platform/console_lines.h) as strings, for
// the tests' sizes and sums.
inline const std::string kConnected = console_lines::kConnected;
inline const std::string kBlocked = console_lines::kBlocked;
inline const std::string kADPing = console_lines::kADPing;
inline const std::string kRespond = console_lines::kRespond;
inline const std::string kSpsDestroyed = console_lines::kSpsDestroyed;
inline const std::string kReceived = console_lines::kReceived;
inline const std::string kClosing = console_lines::kClosing;
inline const std::string kBufferDestroyed = console_lines::kBufferDestroyed;
inline const std::string kSessionDeleted = console_lines::kSessionDeleted;
inline const std::string kWaitSps = console_lines::kWaitSps;
inline const std::string kConnectionClosed = console_lines::kConnectionClosed;
inline const std::string kNoSession = console_lines::kNoSession;
inline const std::string kSessCount = console_lines::kSessCount;
using console_lines::Line;

inline std::string SessCount(int n) { return kSessCount + std::to_string(n); }

// A member of the private database, added on first use.
inline void EnsureMember(const std::string& id, const std::string& password) {
  static std::set<std::string> added;
  if (added.count(id)) return;
  ASSERT_TRUE(PrivateDatabase::Instance().AddMember(id, password));
  added.insert(id);
}

// A fresh server on the private database for every test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateDatabase::Instance().Running());
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->WaitUntilListening())
        << "stdout: " << server_->Output() << "\nstderr: " << server_->Errors();
  }

  // Waits until the server has written text count times in all.
  bool WaitForCount(const std::string& text, size_t count) {
    return server_->WaitForOccurrences(text, count).has_value();
  }

  std::unique_ptr<ServerProcess> server_;
};

}  // namespace e2e
