// What a person and what a program see of a result.
#include "client/result_printer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "protocol/chat_echo.h"
#include "protocol/command_codes.h"
#include "protocol/friend_list.h"

namespace {

// Control characters all take the four-digit form, even newline and tab, for which JSON also has
// short escapes. Text beyond ASCII passes through as UTF-8.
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

// Padding has to count terminal columns, not bytes or characters: "한글" is 6 bytes and 2 characters
// but 4 columns wide, so it sets the width of the ID column and "bob" gets one space more. A
// friend without a group ends the line with no trailing spaces.
TEST(ResultPrinterTest, FriendTableColumnsLineUpForWideCharacters) {
  // How the C library reads multibyte characters and their widths depends on the locale, and the
  // plain "C" locale does not know Hangul.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  CommandReport report;
  report.friends = {{true, "bob", "work"}, {false, "한글", ""}};
  const std::string table = ResultPrinter(false).Friends(report).out;
  EXPECT_EQ(table,
            "STATE    ID    GROUP\n"
            "online   bob   work\n"
            "offline  한글\n");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

TEST(ResultPrinterTest, TalkFromOthersCannotDriveTheTerminal) {
  // In text, ESC and BEL each become a question mark, and what is left of the sequence is harmless
  // to print. JSON keeps both as escapes, so a program still gets the exact message.
  const MemberSession::TalkLine line{"ann", "hi\x1b]0;owned\x07"};
  EXPECT_EQ(ResultPrinter(false).Talk(line).out, "ann: hi?]0;owned?\n");
  EXPECT_EQ(ResultPrinter(true).Talk(line).out,
            "{\"type\":\"talk\",\"from\":\"ann\",\"text\":\"hi\\u001b]0;owned\\u0007\"}\n");
}

// Byte 31 of a reply: more friends to fetch, or an echo that could not name
// every recipient it missed.
TEST(ResultPrinterTest, RepliesSayWhenTheyLeftEntriesOut) {
  // The fields are the same in both rounds and only the reserved byte differs, which shows that
  // the flag comes from that byte alone and that the entries are read either way.
  for (int reserved : {0, 1}) {
    Message friends;
    friends.SetCommand(RES_FRIENDS);
    friends.AppendByteField(FRIEND_ONLINE);
    friends.AppendField("bob");
    friends.AppendField("");
    friends.SetReservedByte(reserved);
    FriendList list;
    ASSERT_TRUE(FriendList::Parse(friends, &list));
    EXPECT_EQ(list.More(), reserved == 1);
    ASSERT_EQ(list.Entries().size(), 1u);

    Message echo;
    echo.SetCommand(RES_ECHO);
    echo.AppendField("");
    echo.AppendField("uuuuuuuuuu1");
    echo.AppendByteField(0);
    echo.SetReservedByte(reserved);
    ChatEcho parsed;
    ASSERT_TRUE(ChatEcho::Parse(echo, &parsed));
    EXPECT_EQ(parsed.Cut(), reserved == 1);
  }

  // Recipients whose fate is unknown are listed apart from the unreached, since a cut echo says
  // nothing about them. In JSON an empty "reached" is still written as [], while "kept" is left
  // out when there is nothing in it.
  CommandReport said;
  said.outcome = CommandReport::Outcome::kRefused;
  said.reached = {};
  said.unreached = {"cid"};
  said.unknown = {"dan", "eve"};
  const ResultPrinter::Output text = ResultPrinter(false).Say(said);
  EXPECT_EQ(text.err,
            "not reached (not logged in): cid\n"
            "the server's echo was cut; not known whether reached: dan, eve\n");
  EXPECT_EQ(
      ResultPrinter(true).Say(said).out,
      "{\"type\":\"say\",\"reached\":[],\"unreached\":[\"cid\"],\"unknown\":[\"dan\",\"eve\"]}\n");
}

}  // namespace

// A presence line has no text; its last two values mark it as presence and say whether the friend
// came or went. The id comes from the network too, so it gets the same question marks and escapes
// as a message does.
TEST(ResultPrinterTest, FriendsComingAndGoing) {
  const struct {
    MemberSession::TalkLine line;
    const char* text;
    const char* json;
  } cases[] = {
      {{"bob", "", true, true},
       "bob is online\n",
       "{\"type\":\"presence\",\"id\":\"bob\",\"online\":true}\n"},
      {{"bob", "", true, false},
       "bob went away\n",
       "{\"type\":\"presence\",\"id\":\"bob\",\"online\":false}\n"},
      {{"b\x1b[2Jx", "", true, true},
       "b?[2Jx is online\n",
       "{\"type\":\"presence\",\"id\":\"b\\u001b[2Jx\",\"online\":true}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultPrinter(false).Talk(c.line).out, c.text);
    EXPECT_EQ(ResultPrinter(true).Talk(c.line).out, c.json);
  }
}

// A line kept for recipients who are away, and kept lines coming in with
// the time they were sent (UTC).
TEST(ResultPrinterTest, KeptLinesAreNamedAndShownWithTheirTime) {
  CommandReport said;
  said.outcome = CommandReport::Outcome::kRefused;
  said.reached = {"amy"};
  // The kept recipients are among the unreached as well. The text output takes them out, which
  // leaves only dan as not reached, while JSON gives all three as unreached and names the kept
  // ones again.
  said.unreached = {"cid", "dan", "eve"};
  said.kept = {"cid", "eve"};
  const ResultPrinter::Output text = ResultPrinter(false).Say(said);
  // The outcome is a refusal, yet the delivery that did succeed still goes to standard output;
  // only the rest goes to the error text.
  EXPECT_EQ(text.out, "delivered to amy\n");
  EXPECT_EQ(text.err, "not reached (not logged in): dan\nkept for cid, eve (away)\n");
  EXPECT_EQ(ResultPrinter(true).Say(said).out,
            "{\"type\":\"say\",\"reached\":[\"amy\"],\"unreached\":[\"cid\",\"dan\",\"eve\"],"
            "\"kept\":[\"cid\",\"eve\"]}\n");

  MemberSession::TalkLine line{"ann", "hi\x1b[2J"};
  line.kept = true;
  line.sentAt = 1800000061;  // 2027-01-15 08:01:01 UTC
  EXPECT_EQ(ResultPrinter(false).Talk(line).out, "[kept, sent 2027-01-15T08:01:01Z] ann: hi?[2J\n");
  EXPECT_EQ(ResultPrinter(true).Talk(line).out,
            "{\"type\":\"kept\",\"from\":\"ann\",\"text\":\"hi\\u001b[2J\","
            "\"sent\":\"2027-01-15T08:01:01Z\"}\n");
}

// A kept line's time is worked out the same on every system: leap days,
// the ends of years and centuries, and times past 2038.
TEST(ResultPrinterTest, KeptLineTimesAcrossTheCalendar) {
  // The later times need 64 bits: 4102444799 is past the signed 32-bit limit of 2147483647, and
  // 8639999999 is past the unsigned one too. That last row is also beyond 2100 and 2200, which are
  // not leap years; counting them as such would give a date two days early.
  const struct {
    int64_t sentAt;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951825600, "2000-02-29T12:00:00Z"},
      {1709208000, "2024-02-29T12:00:00Z"}, {4102444799, "2099-12-31T23:59:59Z"},
      {8639999999, "2243-10-16T23:59:59Z"},
  };
  for (const auto& c : cases) {
    MemberSession::TalkLine line{"ann", "hi"};
    line.kept = true;
    line.sentAt = c.sentAt;
    EXPECT_EQ(ResultPrinter(false).Talk(line).out,
              std::string("[kept, sent ") + c.text + "] ann: hi\n")
        << c.sentAt;
  }
}
