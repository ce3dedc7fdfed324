// Shared pieces of the end-to-end tests of the connection pipeline: the
// console lines the server writes, a fixture with a fresh server per test,
// and members added once per test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tests/harness/private_database.h"
#include "tests/harness/server_process.h"

namespace e2e {

inline const std::string kConnected = "connected";
inline const std::string kBlocked = "SPSThread BLOCKED";
inline const std::string kADPing = "ADPing";
inline const std::string kRespond = "Respond:";
inline const std::string kSpsDestroyed = "SPSThread Destroyed";
inline const std::string kReceived = "Packet Recieved:";
inline const std::string kClosing = "Closing:";
inline const std::string kBufferDestroyed = "Packet Buffer Destroyed";
inline const std::string kSessionDeleted = "Session Deleted";
inline const std::string kWaitSps = "Wait until SPSThread die";
inline const std::string kConnectionClosed = "Connection Closed";
inline const std::string kNoSession = "AZ : Session Not Found";
inline const std::string kSessCount = "Sess_Count : ";

inline std::string SessCount(int n) { return kSessCount + std::to_string(n); }
inline std::string Line(const std::string& text) { return text + "\n"; }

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
