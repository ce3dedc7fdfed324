// The request check, the strike rule, the dispatcher's routing and the chat
// relay, on one thread with a table of our own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console_lines.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "requests/dispatch.h"
#include "session/local_roster.h"
#include "session/outbox.h"
#include "session/outbox_table.h"
#include "session/session_table.h"
#include "tests/harness/session_lock_hold.h"

namespace lines = console_lines;

namespace {

// Serves as a key in the session and outbox tables; the tests open no socket for it.
constexpr SOCKET kSender = 40;

// Builds the bytes as they would arrive, without padding. Nothing here reports a field that does
// not fit, so callers keep to 13 fields and 68 bytes of field data in all.
std::vector<unsigned char> Request(uint32_t code, std::vector<std::string> fields, int param = 0) {
  Message m;
  m.SetCommand(code);
  m.SetParam(param);
  for (const std::string& f : fields) m.AppendBytes(f.data(), static_cast<int>(f.size()));
  return std::vector<unsigned char>(m.GetBytes(), m.GetBytes() + m.GetWireLength());
}

// n must not exceed the block's size, or the end iterator runs past the data. A request without
// fields is 32 bytes long.
std::vector<unsigned char> Prefix(const std::vector<unsigned char>& block, size_t n) {
  return std::vector<unsigned char>(block.begin(), block.begin() + n);
}

std::string FieldOf(const Message& m, int i) {
  std::string field;
  // The marker keeps a failed read apart from an empty field, which some of the tests expect.
  return m.ReadField(i, &field) ? field : "<unreadable>";
}

// gtest builds a new fixture object for each test, so the table, the roster and the boxes start
// afresh. sessionLock and outboxTable outlive the test, which is why the lock is created once and
// the boxes are taken out again at the end.
class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sessionLock.created()) {
      ASSERT_TRUE(sessionLock.Create());
    }
  }

  void SetUp() override {
    // The sender starts connected but not logged in; tests that need a member call LogIn.
    Session s;
    s.socket = kSender;
    SessionLockHold hold;
    table.Add(s);
  }

  void TearDown() override {
    MutexLock hold(sessionLock);
    // All boxes leave the shared table before the first is deleted, under the lock, so the table
    // never points to a deleted outbox. The events go later, with the fixture, so they outlive the
    // boxes that were given pointers to them.
    for (auto& box : boxes) outboxTable.Unregister(box.first);
    for (auto& box : boxes) delete box.second;
  }

  void LogIn(SOCKET socket, const char* id) {
    SessionLockHold hold;
    Session s;
    // A socket without a session gets one first; an existing session keeps its other values, such
    // as the strikes. Calling this again for the same socket just gives the member another id.
    if (table.FindBySocket(socket, s) < 0) {
      s.socket = socket;
      table.Add(s);
    }
    s.authenticated = 1;
    s.SetId(id);
    table.UpdateBySocket(socket, s);
  }

  // A connected member with an outbox of its own.
  Outbox* Member(SOCKET socket, const char* id) {
    // LogIn takes and releases the session lock itself, so it runs before the lock is taken below.
    LogIn(socket, id);
    events.push_back(std::make_unique<EventHandle>());
    events.back()->Create(true, false);
    auto* box = new Outbox;
    box->Create(events.back().get());
    MutexLock hold(sessionLock);
    outboxTable.Register(socket, box);
    boxes.emplace_back(socket, box);
    return box;
  }

  int Strikes() {
    SessionLockHold hold;
    Session s;
    table.FindBySocket(kSender, s);
    return s.strikes;
  }

  // Runs one block through the check and the dispatcher, as the processing
  // thread does: the result and whether a reply would be sent.
  int Handle(const std::vector<unsigned char>& block, Message& reply) {
    Message request;
    // A positive result of the check passes the request on, and the dispatcher's result is
    // returned. Zero is a bad request that is answered with RES_ERROR, and -1 stops with the reply
    // untouched. The dispatcher also returns 0 when it has no answer, so the reply's command is
    // needed to tell the two zeros apart.
    int result =
        CheckRequest(block.data(), static_cast<int>(block.size()), kSender, request, roster);
    if (result > 0) return DispatchRequest(request, kSender, reply, roster);
    if (result == 0) reply.SetCommand(RES_ERROR);
    return result;
  }

  SessionTable table;
  // Works on the fixture's own table, so it has to be declared after it. Strikes that the check
  // counts through the roster show up in Strikes().
  LocalRoster roster{table, outboxTable, nullptr};
  std::vector<std::pair<SOCKET, Outbox*>> boxes;
  // Held by pointer so that an event keeps its address when the vector grows, as the outbox was
  // given that address.
  std::vector<std::unique_ptr<EventHandle>> events;
};

TEST_F(RequestTest, CheckRejectsAndCountsBadRequests) {
  auto badSignature = Request(0x12345678, {});
  badSignature[0] = 'X';
  auto count = [](int n) {
    auto r = Request(0x12345678, {});
    // Byte 17 of the header is the field count. The block stays at its 32 bytes, so only the count
    // differs between these cases.
    r[17] = static_cast<unsigned char>(n);
    return r;
  };
  const struct {
    const char* what;
    std::vector<unsigned char> block;
    int result;
  } cases[] = {
      {"field count 13 passes", count(13), 1},
      {"field count 0 passes", count(0), 1},
      {"short block with signature passes", Prefix(count(0), 20), 1},
      {"wrong signature", badSignature, 0},
      {"field count 14", count(14), 0},
      {"field count byte 0x80", count(0x80), 0},
      {"block shorter than the signature", Prefix(Request(0x12345678, {}), 8), 0},
  };
  for (const auto& c : cases) {
    // Strikes last as long as the session, so each case needs a table of its own to start from 2.
    SessionTable fresh;
    Session s;
    s.socket = kSender;
    {
      SessionLockHold hold;
      fresh.Add(s);
    }
    LocalRoster freshRoster(fresh, outboxTable, nullptr);
    Message request;
    EXPECT_EQ(CheckRequest(c.block.data(), static_cast<int>(c.block.size()), kSender, request,
                           freshRoster),
              c.result)
        << c.what;
    SessionLockHold hold;
    fresh.FindBySocket(kSender, s);
    // A block that passes leaves the count at its starting 2; the first bad one turns it into -3.
    EXPECT_EQ(s.strikes, c.result == 1 ? 2 : -3) << c.what;
  }
}

TEST_F(RequestTest, NoSessionStopsWithoutAStrike) {
  // Capturing has to begin before the check, which is what writes the line. The whole output is
  // compared afterwards, so any further line would fail the test.
  testing::internal::CaptureStdout();
  Message request;
  const auto block = Request(REQ_AUTH, {"a", "b"});
  EXPECT_EQ(CheckRequest(block.data(), static_cast<int>(block.size()), 99, request, roster), -1);
  ConsoleFlush();  // the console writes in batches
  EXPECT_EQ(testing::internal::GetCapturedStdout(), lines::Line(lines::kNoSession));
  Message reply;
  EXPECT_EQ(DispatchRequest(request, 99, reply, roster), 0);
}

TEST_F(RequestTest, StrikesRunTwoThenStopAndNeverReset) {
  auto bad = Request(REQ_CHAT, {});
  bad[0] = 'X';
  const auto unknown = Request(0x01020304, {"x"});
  // Passes the check, as signature and count are fine. Chat takes pairs of id and byte followed by
  // the text, so the number of fields must be odd, and the dispatcher refuses this one.
  const auto evenChat = Request(REQ_CHAT, {"a", "b"});
  // The steps share one session and depend on their order. The count goes from 2 to -3 and -4 on
  // the first two bad requests, whether the check or the chat branch finds them, and valid ones in
  // between do not bring it back. The third bad request returns -1, sets no reply and leaves the
  // count at -4.
  const struct {
    const char* what;
    std::vector<unsigned char> block;
    int result;
    int strikes;
    uint32_t reply;  // 0: none set
  } steps[] = {
      {"valid unknown command", unknown, 0, 2, 0},
      {"first bad request", bad, 0, -3, RES_ERROR},
      {"valid request between", unknown, 0, -3, 0},
      {"second bad, found by the chat branch", evenChat, 1, -4, RES_ERROR},
      {"valid request again", unknown, 0, -4, 0},
      {"third bad request stops", bad, -1, -4, 0},
  };
  for (const auto& step : steps) {
    Message reply;
    EXPECT_EQ(Handle(step.block, reply), step.result) << step.what;
    EXPECT_EQ(Strikes(), step.strikes) << step.what;
    EXPECT_EQ(reply.GetCommand(), step.reply) << step.what;
  }
}

TEST_F(RequestTest, RoutingBeforeLogIn) {
  // Requests that need a member are dropped without an answer or a strike, even an add without
  // fields. Chat and log-in are checked for their form first, so a malformed one costs a strike
  // before log-in too, while a well-formed chat is silently dropped. The 17-byte id is one byte
  // over the limit.
  const struct {
    const char* what;
    std::vector<unsigned char> block;
    int result;
    uint32_t reply;
    int strikes;
  } cases[] = {
      {"unknown command: nothing, no strike", Request(0x41414141, {"x"}), 0, 0, 2},
      {"friend list before log-in: nothing", Request(REQ_INFO, {}), 0, 0, 2},
      {"add before log-in: nothing, whatever it holds", Request(REQ_ADD, {}), 0, 0, 2},
      {"delete before log-in: nothing", Request(REQ_DELETE, {"bob"}), 0, 0, 2},
      {"well-formed chat before log-in: nothing", Request(REQ_CHAT, {"bob", "\1", "hi"}), 0, 0, 2},
      {"chat with 2 fields: error and strike", Request(REQ_CHAT, {"bob", "hi"}), 1, RES_ERROR, -3},
      {"command 0 is chat", Request(0, {"bob", "hi"}), 1, RES_ERROR, -3},
      {"log-in with 3 fields", Request(REQ_AUTH, {"a", "b", "c"}), 1, RES_ERROR, -3},
      {"log-in with 17-byte id", Request(REQ_AUTH, {std::string(17, 'a'), "pw"}), 1, RES_ERROR, -3},
      {"log-in with empty password", Request(REQ_AUTH, {"abc", ""}), 1, RES_ERROR, -3},
  };
  for (const auto& c : cases) {
    Session s;
    s.socket = kSender;
    {
      SessionLockHold hold;
      // Assigned in place rather than replaced by another object, because the roster was built on
      // this one.
      table = SessionTable();  // a fresh session for each case
      table.Add(s);
    }
    Message reply;
    EXPECT_EQ(Handle(c.block, reply), c.result) << c.what;
    if (c.result == 1) {
      EXPECT_EQ(reply.GetCommand(), c.reply) << c.what;
    }
    EXPECT_EQ(Strikes(), c.strikes) << c.what;
  }
}

TEST_F(RequestTest, UnreadableFieldsFromALoggedInMemberAreErrors) {
  LogIn(kSender, "ann");
  auto negative = Request(REQ_ADD, {"bob"});
  // Byte 18 is the length of the first field, and 0x90 read as a signed byte is -112. Byte 19,
  // changed below, belongs to the second field, where 0xF0 is -16.
  negative[18] = 0x90;
  auto chatNegative = Request(REQ_CHAT, {"bob", "\1", "hi"});
  chatNegative[19] = 0xF0;
  const struct {
    const char* what;
    std::vector<unsigned char> block;
  } cases[] = {
      {"add without fields", Request(REQ_ADD, {})},
      {"delete without fields", Request(REQ_DELETE, {})},
      {"add with a negative length", negative},
      {"chat with a negative length", chatNegative},
  };
  for (const auto& c : cases) {
    {
      SessionLockHold hold;
      Session s;
      table.FindBySocket(kSender, s);
      // Only the strikes go back to 2, as the session has to stay logged in for the next case.
      s.strikes = 2;
      table.UpdateBySocket(kSender, s);
    }
    Message reply;
    // The result 1 shows that the check let the block through and the dispatcher found the error;
    // a refusal by the check would give 0.
    EXPECT_EQ(Handle(c.block, reply), 1) << c.what;
    EXPECT_EQ(reply.GetCommand(), RES_ERROR) << c.what;
    EXPECT_EQ(Strikes(), -3) << c.what;
  }
}

TEST_F(RequestTest, ChatRelayHandsTalkToOutboxesAndEchoesTheUnreached) {
  LogIn(kSender, "ann");
  Outbox* bob = Member(41, "bob");
  Outbox* own = Member(kSender, "ann");
  Message reply;
  // Five pairs and the text, eleven fields in all, with 9 as the request's parameter. Only "ann"
  // and "bob" have an outbox to be reached.
  const auto block = Request(
      REQ_CHAT, {"cid", "\x07", "bobby", "\x05\x09", "ann", "", "", "\x03", "bob", "\x02", "hello"},
      9);
  ASSERT_EQ(Handle(block, reply), 1);
  EXPECT_EQ(reply.GetCommand(), RES_ECHO);
  EXPECT_EQ(reply.GetParam(), 9);
  // The text and three unreached pairs, in the order of the request. Those reached are left out.
  ASSERT_EQ(reply.GetFieldCount(), 7);
  EXPECT_EQ(reply.GetReservedByte(), 0);
  EXPECT_EQ(FieldOf(reply, 0), "hello");
  EXPECT_EQ(FieldOf(reply, 1), "cid");  // no session
  EXPECT_EQ(FieldOf(reply, 2), "\x07");
  EXPECT_EQ(FieldOf(reply, 3), "bobby");  // whole ids: bobby is not bob
  // Two bytes were sent in this field, and only the first comes back.
  EXPECT_EQ(FieldOf(reply, 4), "\x05");
  EXPECT_EQ(FieldOf(reply, 5), "");  // an empty id is never reached
  EXPECT_EQ(FieldOf(reply, 6), "\x03");

  const int expectedParams[] = {2};
  for (int param : expectedParams) {
    Message talk;
    ASSERT_TRUE(bob->Pop(talk));
    EXPECT_EQ(talk.GetCommand(), MSG_TALK);
    // The byte paired with the recipient's id becomes the talk's parameter, here 2. The request's
    // own parameter 9 travels as a one-byte field between the sender's id and the text.
    EXPECT_EQ(talk.GetParam(), param);
    ASSERT_EQ(talk.GetFieldCount(), 3);
    EXPECT_EQ(FieldOf(talk, 0), "ann");
    EXPECT_EQ(FieldOf(talk, 1), "\x09");
    EXPECT_EQ(FieldOf(talk, 2), "hello");
  }
  Message none;
  // One talk for each time the recipient is listed, and bob was listed once.
  EXPECT_FALSE(bob->Pop(none));
  Message self;
  ASSERT_TRUE(own->Pop(self));  // the sender listed itself, empty byte field
  EXPECT_EQ(self.GetParam(), 0);
  EXPECT_EQ(Strikes(), 2);
}

TEST_F(RequestTest, ChatTextOnlyEchoesAlone) {
  LogIn(kSender, "ann");
  Message reply;
  // A single field is an odd number and so well-formed: no pairs, just the text.
  ASSERT_EQ(Handle(Request(REQ_CHAT, {"just me"}), reply), 1);
  EXPECT_EQ(reply.GetCommand(), RES_ECHO);
  ASSERT_EQ(reply.GetFieldCount(), 1);
  EXPECT_EQ(FieldOf(reply, 0), "just me");
}

TEST_F(RequestTest, ChatRoomLimits) {
  LogIn(kSender, "ann");
  Outbox* bob = Member(41, "bob");
  // A text of 66 bytes beside a 3-byte sender id is cut to 64 in the talk.
  const std::string text(66 - 1, 't');
  Message reply;
  // The echo needs 65 bytes of text, 1 of id and 1 for the byte, 67 of the 68 available, so the
  // text comes back whole.
  ASSERT_EQ(Handle(Request(REQ_CHAT, {"b", "", text}), reply), 1);
  EXPECT_EQ(FieldOf(reply, 0), text);
  ASSERT_EQ(reply.GetFieldCount(), 3);  // "b" is nobody; its pair fits
  Message second;
  // Id and text fill the request's 68 bytes exactly. The talk has to hold the sender's id and the
  // parameter byte as well: 3 + 1 + 64 is 68, which makes the full 100 bytes with the header.
  Handle(Request(REQ_CHAT, {"bob", "", text}), second);
  Message talk;
  ASSERT_TRUE(bob->Pop(talk));
  ASSERT_EQ(talk.GetFieldCount(), 3);
  EXPECT_EQ(FieldOf(talk, 2), text.substr(0, 64));
  EXPECT_EQ(talk.GetWireLength(), 100);

  // A long sender id leaves the talk less room for the text: 68 - 16 - 1.
  LogIn(kSender, "0123456789abcdef");
  Message third;
  Handle(Request(REQ_CHAT, {"bob", "", text}), third);
  ASSERT_TRUE(bob->Pop(talk));
  ASSERT_EQ(talk.GetFieldCount(), 3);
  EXPECT_EQ(FieldOf(talk, 0), "0123456789abcdef");
  EXPECT_EQ(FieldOf(talk, 2), text.substr(0, 51));
}

// The echo names every unreached recipient: the text gives way first, and
// only pairs that do not fit beside an empty text are left out, flagged in
// the reserved byte.
TEST_F(RequestTest, TheEchoListsEveryUnreachedRecipient) {
  LogIn(kSender, "ann");
  const std::string id10(10, 'x'), id11(11, 'y');
  // None of these ids has a session, so every pair is unreached. A pair costs its id plus one
  // byte, even if its byte field came empty: three 10-byte ids take 33 and leave 35 for the text,
  // six take 66 and leave 2. Six 11-byte ids need 72, so one pair is dropped; the text is then
  // left out altogether, although five pairs take only 60.
  const struct {
    const char* what;
    std::vector<std::string> fields;  // the request's
    std::string echoedText;
    int pairs;
    int reserved;
  } cases[] = {
      {"three pairs beside a text that fits",
       {"aa", "\x01", "bb", "\x02", "cc", "\x03", "hi"},
       "hi",
       3,
       0},
      {"a 38-byte text cut to 35 for three 10-byte ids",
       {id10, "", id10, "", id10, "", std::string(38, 'q')},
       std::string(35, 'q'),
       3,
       0},
      {"six 10-byte ids with empty byte fields: text cut to 2",
       {id10, "", id10, "", id10, "", id10, "", id10, "", id10, "", std::string(8, 't')},
       "tt",
       6,
       0},
      {"six 11-byte ids do not fit even beside an empty text",
       {id11, "", id11, "", id11, "", id11, "", id11, "", id11, "", "tt"},
       "",
       5,
       1},
  };
  for (const auto& c : cases) {
    Message reply;
    ASSERT_EQ(Handle(Request(REQ_CHAT, c.fields), reply), 1) << c.what;
    // One text and two fields for each pair; six pairs make 13 fields, the most a message can
    // have.
    ASSERT_EQ(reply.GetFieldCount(), 1 + 2 * c.pairs) << c.what;
    EXPECT_EQ(FieldOf(reply, 0), c.echoedText) << c.what;
    EXPECT_EQ(reply.GetReservedByte(), c.reserved) << c.what;
    for (int p = 0; p < c.pairs; ++p) {
      // The text is last in the request but first in the echo, so pair p moves from fields 2p and
      // 2p + 1 to 2p + 1 and 2p + 2.
      EXPECT_EQ(FieldOf(reply, 1 + 2 * p), c.fields[2 * p]) << c.what << " pair " << p;
      const std::string byte = c.fields[2 * p + 1];
      // The byte field goes out with exactly one byte, a NUL when the request left it empty.
      EXPECT_EQ(FieldOf(reply, 2 + 2 * p), std::string(1, byte.empty() ? '\0' : byte[0])) << c.what;
    }
    EXPECT_LE(reply.GetWireLength(), 100);
  }
}

// Texts and ids go out up to their first NUL, as the clients read them.
TEST_F(RequestTest, ChatTextsEndAtTheirFirstNul) {
  LogIn(kSender, "ann");
  Outbox* bob = Member(41, "bob");
  Message reply;
  // The explicit length 8 keeps the part after the NUL in the request; without it the string would
  // end at "hi" and nothing would be tested.
  ASSERT_EQ(Handle(Request(REQ_CHAT, {"bob", "", std::string("hi\0there", 8)}), reply), 1);
  EXPECT_EQ(FieldOf(reply, 0), "hi");
  Message talk;
  ASSERT_TRUE(bob->Pop(talk));
  EXPECT_EQ(FieldOf(talk, 2), "hi");
  Message echo;
  // The same rule for an id, seen in the echo since "cid" is not connected.
  ASSERT_EQ(Handle(Request(REQ_CHAT, {std::string("cid\0x", 5), "", "yo"}), echo), 1);
  ASSERT_EQ(echo.GetFieldCount(), 3);
  EXPECT_EQ(FieldOf(echo, 1), "cid");
}

TEST_F(RequestTest, AFullOrClosedOutboxIsUnreached) {
  LogIn(kSender, "ann");
  Outbox* bob = Member(41, "bob");
  // Nothing is popped, so the outbox fills up. An echo with just the text means that bob was
  // reached, up to the last free place.
  for (int i = 0; i < Outbox::kCapacity; ++i) {
    Message reply;
    Handle(Request(REQ_CHAT, {"bob", "", "x"}), reply);
    ASSERT_EQ(reply.GetFieldCount(), 1) << i;
  }
  Message reply;
  Handle(Request(REQ_CHAT, {"bob", "\x04", "x"}), reply);
  // The message after that finds no place, and bob comes back with his byte like someone who is
  // not connected.
  ASSERT_EQ(reply.GetFieldCount(), 3);
  EXPECT_EQ(FieldOf(reply, 1), "bob");
  bob->Close();
  Message afterClose;
  Handle(Request(REQ_CHAT, {"bob", "", "x"}), afterClose);
  EXPECT_EQ(afterClose.GetFieldCount(), 3);
}

}  // namespace
