// What a person and what a program see of a result.
#include "client/result_printer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

TEST(ResultPrinterTest, JsonStringsEscapeWhatJsonMust) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\t", "\"line\\u000abreak\\u0009\""},
      {"\x1b[31m", "\"\\u001b[31m\""},
      {"안녕", "\"안녕\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultPrinter::JsonString(c.text), c.json) << c.text;
}

TEST(ResultPrinterTest, FriendTableColumnsLineUpForWideCharacters) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  CommandReport report;
  report.friends = {{true, "bob", "work"}, {false, "한글", ""}};
  const std::string table = ResultPrinter(false).Friends(report).out;
  EXPECT_EQ(table,
            "STATE    ID    GROUP\n"
            "online   bob   work\n"
            "offline  한글\n");
  std::setlocale(LC_ALL, "C");
}

TEST(ResultPrinterTest, TalkFromOthersCannotDriveTheTerminal) {
  const MemberSession::TalkLine line{"ann", "hi\x1b]0;owned\x07"};
  EXPECT_EQ(ResultPrinter(false).Talk(line).out, "ann: hi?]0;owned?\n");
  EXPECT_EQ(ResultPrinter(true).Talk(line).out,
            "{\"type\":\"talk\",\"from\":\"ann\",\"text\":\"hi\\u001b]0;owned\\u0007\"}\n");
}

}  // namespace
