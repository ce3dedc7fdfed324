// The log's writer: texts from many threads come out whole, each thread's in
// its order, byte for byte, all of them once flushed. (That exit() flushes
// is seen end to end: the server's line before it ends for an unreachable
// database.)
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace {

TEST(Console, TextsFromManyThreadsComeOutWholeAndInOrder) {
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Now and then two lines in one text, and an empty line, as the
        // server's teardown writes them.
        if (i % 500 == 0)
          ConsoleWrite("t" + std::to_string(t) + " " + std::to_string(i) + " pair\n\n");
        else
          ConsoleWrite("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                       std::string(static_cast<size_t>(i % 90), 'x') + "\n");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ConsoleFlush();
  const std::string out = testing::internal::GetCapturedStdout();

  std::map<int, int> next;  // thread: its next line number
  std::istringstream lines(out);
  std::string line;
  bool blank_due = false;
  int count = 0;
  while (std::getline(lines, line)) {
    if (blank_due) {
      ASSERT_EQ(line, "") << "a two-line text was torn";
      blank_due = false;
      continue;
    }
    int t = -1, i = -1;
    char rest[128] = "";
    ASSERT_GE(std::sscanf(line.c_str(), "t%d %d %127s", &t, &i, rest), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++count;
    if (i % 500 == 0) {
      ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(i) + " pair");
      blank_due = true;
    } else {
      ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(i) + " " +
                          std::string(static_cast<size_t>(i % 90), 'x'));
    }
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
