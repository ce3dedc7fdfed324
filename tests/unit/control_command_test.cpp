// The control socket's request lines: what tav-admin writes and the server
// reads back, and the lines the server refuses.
#include <gtest/gtest.h>

#include <string>

#include "protocol/control_command.h"

namespace {

using Kind = ControlCommand::Kind;

// Checks the one-line text form of a control request in both directions. A command built from a
// kind and an argument gives its line, with the argument in hex and a newline at the end; Parse
// turns the line without that newline back into kind and argument, or returns false with an error
// text. Hex lets an argument carry zero bytes and newlines without breaking the line.
TEST(ControlCommandTest, EveryCommandReadsBackAsWritten) {
  const struct {
    Kind kind;
    std::string argument;
    const char* line;
  } cases[] = {
      {Kind::kOnline, "", "online\n"},
      {Kind::kStatus, "", "status\n"},
      {Kind::kKick, "abc", "kick 616263\n"},
      {Kind::kKick, std::string("a\0\xff\n", 4), "kick 6100ff0a\n"},
      {Kind::kNotice, "down in 5 min", "notice 646f776e20696e2035206d696e\n"},
  };
  for (const auto& c : cases) {
    const ControlCommand command(c.kind, c.argument);
    EXPECT_EQ(command.Line(), c.line);
    ControlCommand read;
    std::string error;
    const std::string line(c.line);
    // Parse expects the line with its newline already taken off, so the last character is dropped
    // here.
    ASSERT_TRUE(ControlCommand::Parse(line.substr(0, line.size() - 1), read, error))
        << c.line << ": " << error;
    EXPECT_EQ(read.kind(), c.kind) << c.line;
    EXPECT_EQ(read.argument(), c.argument) << c.line;
  }
}

TEST(ControlCommandTest, RefusesWhatIsNoRequest) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "unknown command ''"},
      {"shutdown", "unknown command 'shutdown'"},
      {"ONLINE", "unknown command 'ONLINE'"},
      {"online now", "online takes no argument"},
      {"status ", "status takes no argument"},
      {"kick", "kick needs an argument"},
      {"kick ", "kick needs an argument"},
      {"kick 616", "kick: the argument is not hex"},
      {"kick 61 62", "kick: the argument is not hex"},
      {"notice zz", "notice: the argument is not hex"},
  };
  // Everything after the first space is the argument: "status " is refused for its trailing space
  // alone, and the inner space in "61 62" is no hex digit. "616" fails for its odd number of
  // digits.
  for (const auto& c : cases) {
    ControlCommand read;
    std::string error;
    EXPECT_FALSE(ControlCommand::Parse(c.line, read, error)) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
}

TEST(ControlCommandTest, HexTakesEitherCaseAndGivesLower) {
  std::string bytes;
  ASSERT_TRUE(ControlCommand::Unhex("aBcD", bytes));
  EXPECT_EQ(bytes, "\xab\xcd");
  EXPECT_EQ(ControlCommand::Hex(bytes), "abcd");
  // bytes still holds two bytes from above, so the empty result shows that Unhex replaces its
  // output.
  EXPECT_TRUE(ControlCommand::Unhex("", bytes));
  EXPECT_EQ(bytes, "");
}

}  // namespace
