// The log's writer: texts from many threads come out whole, each thread's in
// its order, byte for byte, all of them once flushed; a thread's batch comes
// out as one text. (That exit() flushes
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
#include "platform/console_batch.h"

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

// A batch's texts come out as one text after the text given to End, in the
// order written, with no other thread's text between them; one that ends
// without End hands over what it kept all the same.
TEST(Console, ABatchComesOutWholeAfterItsFirstText) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 1500;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string tag = "t" + std::to_string(t) + " ";
      for (int i = 0; i < kBatches; ++i) {
        const std::string n = std::to_string(i);
        // Now and then a text of its own between the batches.
        if (i % 100 == 0) ConsoleWrite(tag + n + " alone\n");
        ConsoleBatch batch;
        ConsoleWrite(tag + n + " kept1\n");
        ConsoleWrite(tag + n + " kept2\n");
        if (i % 7 != 0) batch.End(tag + n + " first\n");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ConsoleFlush();
  const std::string out = testing::internal::GetCapturedStdout();

  std::map<int, std::vector<std::string>> seen;  // thread: its lines, as written
  std::istringstream lines(out);
  std::string line, previous;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    char word[16] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d %15s", &t, &i, word), 3) << line;
    const std::string w = word;
    if (w == "kept1" && i % 7 != 0) {
      EXPECT_EQ(previous, "t" + std::to_string(t) + " " + std::to_string(i) + " first")
          << "a batch torn or out of order";
    }
    if (w == "kept2") {
      EXPECT_EQ(previous, "t" + std::to_string(t) + " " + std::to_string(i) + " kept1")
          << "a batch torn or out of order";
    }
    seen[t].push_back(line);
    previous = line;
  }
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> want;
    const std::string tag = "t" + std::to_string(t) + " ";
    for (int i = 0; i < kBatches; ++i) {
      const std::string n = std::to_string(i);
      if (i % 100 == 0) want.push_back(tag + n + " alone");
      if (i % 7 != 0) want.push_back(tag + n + " first");
      want.push_back(tag + n + " kept1");
      want.push_back(tag + n + " kept2");
    }
    EXPECT_EQ(seen[t], want) << "thread " << t;
  }
}

}  // namespace
