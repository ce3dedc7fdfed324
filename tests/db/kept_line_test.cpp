#include "db/kept_line_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "tests/db/database_test_support.h"

namespace {

constexpr int64_t kDay = 24 * 60 * 60;
constexpr int64_t kNow = 1800000000;  // a fixed "now", seconds since 1970

KeptLine Line(const std::string& sender, const std::string& text, int64_t sentAt = kNow) {
  KeptLine line;
  line.sender = sender;
  line.senderByte = 3;
  line.recipientByte = -2;
  line.text = text;
  line.sentAt = sentAt;
  return line;
}

class KeptLineStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetDatabaseSettings(ServerSettings());
    ASSERT_EQ(1, ConnectDatabase());
  }

  void SetUp() override {
    AdminExecute("delete from tavu_kept");
    AdminExecute("delete from tavu_member");
    for (const char* id : {"amy", "bob"})
      AdminExecute("insert into tavu_member (id, pass) values ('" + std::string(id) + "', 'x')");
  }

  // The texts of member's lines as they would be handed over.
  static std::vector<std::string> Texts(const char* member, int days = 7, int64_t now = kNow) {
    std::vector<KeptLine> lines;
    EXPECT_TRUE(ReadKeptLines(member, days, now, 0, 1000, lines));
    std::vector<std::string> texts;
    for (const KeptLine& line : lines) texts.push_back(line.text);
    return texts;
  }

  static int Keep(const char* member, const KeptLine& line, int limit, bool want = true) {
    int dropped = -1;
    EXPECT_EQ(KeepLine(member, line, limit, 7, kNow, &dropped), want) << line.text;
    return dropped;
  }
};

TEST_F(KeptLineStoreTest, LinesComeBackWholeOldestFirstAndOnlyForMembers) {
  const std::string bytes("a'b\\c\0\xB1\xE8", 7);  // quotes, a NUL, CP949 bytes
  EXPECT_EQ(Keep("amy", Line("bob", "first"), 10), 0);
  EXPECT_EQ(Keep("amy", Line("cid", bytes, kNow + 5), 10), 0);
  EXPECT_EQ(Keep("bob", Line("amy", "for bob"), 10), 0);
  // No such member: nothing kept, nothing stored.
  Keep("nobody", Line("amy", "lost"), 10, false);

  std::vector<KeptLine> lines;
  ASSERT_TRUE(ReadKeptLines("amy", 7, kNow, 0, 10, lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].sender, "bob");
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[0].senderByte, 3);
  EXPECT_EQ(lines[0].recipientByte, -2);
  EXPECT_EQ(lines[0].sentAt, kNow);
  EXPECT_EQ(lines[1].sender, "cid");
  EXPECT_EQ(lines[1].text, bytes);
  EXPECT_EQ(lines[1].sentAt, kNow + 5);
  EXPECT_LT(lines[0].lineId, lines[1].lineId);

  // Read on from a line, a few at a time.
  std::vector<KeptLine> rest;
  ASSERT_TRUE(ReadKeptLines("amy", 7, kNow, lines[0].lineId, 10, rest));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].lineId, lines[1].lineId);
  ASSERT_TRUE(ReadKeptLines("amy", 7, kNow, 0, 1, rest));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].text, "first");

  // Removed lines are gone; the other member's stay.
  ASSERT_TRUE(RemoveKeptLines({lines[0].lineId, lines[1].lineId}));
  EXPECT_TRUE(Texts("amy").empty());
  EXPECT_EQ(Texts("bob"), std::vector<std::string>{"for bob"});
  EXPECT_EQ(AdminConnection().query("select count(*) from tavu_kept").store()[0][0], "1");
}

// Past the limit the oldest go, and the keeper learns how many.
TEST_F(KeptLineStoreTest, TheOldestGoPastTheLimit) {
  for (const char* text : {"1", "2", "3"}) EXPECT_EQ(Keep("amy", Line("bob", text), 3), 0);
  EXPECT_EQ(Keep("amy", Line("bob", "4"), 3), 1);
  EXPECT_EQ(Texts("amy"), (std::vector<std::string>{"2", "3", "4"}));
  // A lower limit (the setting changed) drops as many as it takes.
  EXPECT_EQ(Keep("amy", Line("bob", "5"), 2), 2);
  EXPECT_EQ(Texts("amy"), (std::vector<std::string>{"4", "5"}));
  // Another member's lines count apart.
  EXPECT_EQ(Keep("bob", Line("amy", "b"), 1), 0);
  EXPECT_EQ(Texts("amy"), (std::vector<std::string>{"4", "5"}));
}

// A line offline_days old is read no more and goes at the next keep or
// removal of expired lines.
TEST_F(KeptLineStoreTest, LinesExpireAfterTheirDays) {
  const struct {
    const char* text;
    int64_t sentAt;
  } lines[] = {{"eight days", kNow - 8 * kDay},
               {"seven days", kNow - 7 * kDay},
               {"almost seven", kNow - 7 * kDay + 1},
               {"today", kNow}};
  for (const auto& line : lines)
    AdminExecute(
        "insert into tavu_kept (id, sender, sender_byte, recipient_byte, text, sent_at) values "
        "('amy', 'bob', 0, 0, '" +
        std::string(line.text) + "', " + std::to_string(line.sentAt) + ")");
  EXPECT_EQ(Texts("amy"), (std::vector<std::string>{"almost seven", "today"}));
  EXPECT_EQ(Texts("amy", 9),
            (std::vector<std::string>{"eight days", "seven days", "almost seven", "today"}))
      << "nothing was removed by reading";
  ASSERT_TRUE(RemoveExpiredLines("amy", 7, kNow));
  EXPECT_EQ(Texts("amy", 30), (std::vector<std::string>{"almost seven", "today"}));
  // A day later, keeping a line removes the one that has expired since.
  int dropped = -1;
  ASSERT_TRUE(KeepLine("amy", Line("bob", "tomorrow", kNow + kDay), 10, 7, kNow + kDay, &dropped));
  EXPECT_EQ(dropped, 0) << "expired lines are not counted as dropped";
  EXPECT_EQ(Texts("amy", 30, kNow + kDay), (std::vector<std::string>{"today", "tomorrow"}));

  // Of every member at once, as far as the limit goes: bob never came back.
  AdminExecute(
      "insert into tavu_kept (id, sender, sender_byte, recipient_byte, text, sent_at) values "
      "('bob', 'amy', 0, 0, 'b1', " +
      std::to_string(kNow - 9 * kDay) + "), ('bob', 'amy', 0, 0, 'b2', " +
      std::to_string(kNow - 8 * kDay) + ")");
  ASSERT_TRUE(RemoveExpiredLinesOfAll(7, kNow + kDay, 2));
  EXPECT_EQ(Texts("bob", 30), std::vector<std::string>{}) << "both of bob's went";
  EXPECT_EQ(Texts("amy", 30, kNow + kDay), (std::vector<std::string>{"today", "tomorrow"}));
  // Both of amy's lines expired by then, but one goes at most.
  ASSERT_TRUE(RemoveExpiredLinesOfAll(0, kNow + kDay, 1));
  EXPECT_EQ(Texts("amy", 30, kNow + kDay).size(), 1u) << "one at most";
}

}  // namespace
