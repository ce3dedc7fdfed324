// The Windows service's log file: rotated once past its limit, the file
// before kept under ".1" (and replaced at the next rotation), every byte in
// one of the two in order, and the last words kept for the event log.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32.h"
#include "server/service_log.h"

namespace {

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream all;
  all << file.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class ServiceLogTest : public testing::Test {
 protected:
  void SetUp() override {
    char folder[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
    path_ = std::string(folder) + "tav-service-log-test-" + std::to_string(GetCurrentProcessId()) +
            ".log";
    Remove();
  }
  void TearDown() override { Remove(); }
  void Remove() {
    DeleteFileA(path_.c_str());
    DeleteFileA((path_ + ".1").c_str());
  }
  std::string path_;
};

TEST_F(ServiceLogTest, RotatesPastTheLimitKeepingOnePreviousFile) {
  {
    ServiceLog log(path_, 10, 1024);
    ASSERT_TRUE(log.Open());
    // Each write is whole in one file; the write that finds the file at or
    // past 10 bytes goes to a new one.
    log.Write("aaaaaa\n", 7);  // 7
    log.Write("bbbbbb\n", 7);  // 14: past the limit, still here
    log.Write("cccccc\n", 7);  // rotates first
    EXPECT_EQ(Contents(path_ + ".1"), "aaaaaa\nbbbbbb\n");
    EXPECT_EQ(Contents(path_), "cccccc\n");
    log.Write("dddddd\n", 7);
    log.Write("eeeeee\n", 7);  // the second rotation replaces the ".1" file
    EXPECT_EQ(Contents(path_ + ".1"), "cccccc\ndddddd\n");
    EXPECT_EQ(Contents(path_), "eeeeee\n");
  }
  // Opened again (the service's next start), it appends and counts what is
  // there already.
  ServiceLog again(path_, 10, 1024);
  ASSERT_TRUE(again.Open());
  again.Write("ff\n", 3);
  EXPECT_EQ(Contents(path_), "eeeeee\nff\n");
  again.Write("gg\n", 3);
  EXPECT_EQ(Contents(path_ + ".1"), "eeeeee\nff\n");
  EXPECT_EQ(Contents(path_), "gg\n");
}

TEST_F(ServiceLogTest, LastWordsAreTheLastBytesAcrossRotations) {
  ServiceLog log(path_, 8, 12);
  ASSERT_TRUE(log.Open());
  log.Write("first\n", 6);
  EXPECT_EQ(log.LastWords(), "first\n");
  std::string all = "first\n";
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    log.Write(line.data(), line.size());
    all += line;
  }
  EXPECT_EQ(log.LastWords(), all.substr(all.size() - 12));
  EXPECT_TRUE(Exists(path_ + ".1"));
}

TEST_F(ServiceLogTest, AFolderThatIsNotThereFailsToOpen) {
  ServiceLog log(path_ + ".missing\\tav-server.log", 10, 10);
  EXPECT_FALSE(log.Open());
  log.Write("lost\n", 5);  // no file: lost, and no crash
  EXPECT_EQ(log.LastWords(), "lost\n");
}

}  // namespace
