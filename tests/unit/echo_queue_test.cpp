// Replies held back behind chat lines still waiting for other nodes: the
// answers of one line (OfferAnswers) and the order in which a connection's
// echo queue writes what is ready.
#include "server/echo_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/event_handle.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "requests/pending_echo.h"
#include "session/offer_answers.h"
#include "session/outbox.h"
#include "session/session_table.h"

namespace {

using Clock = OfferAnswers::Clock;
using std::chrono::milliseconds;

// Answers of a line to recipients offered elsewhere, awaited until deadline.
std::shared_ptr<OfferAnswers> Answers(size_t recipients, int offers, Clock::time_point deadline,
                                      EventHandle* wake = nullptr) {
  auto answers = std::make_shared<OfferAnswers>(recipients, deadline, wake);
  EXPECT_TRUE(answers->Create());
  answers->Expect(offers);
  return answers;
}

struct AnswersCase {
  const char* name;
  int offers;
  std::vector<std::pair<size_t, bool>> answered;  // (recipient, taken), in turn
  int unsent;
  bool settled;
  std::vector<bool> taken;
};

TEST(OfferAnswersTest, SettledOnceEveryOfferIsAnswered) {
  const std::vector<AnswersCase> cases = {
      {"none answered yet", 2, {}, 0, false, {false, false}},
      {"one of two", 2, {{0, true}}, 0, false, {true, false}},
      {"both, one refused", 2, {{0, true}, {1, false}}, 0, true, {true, false}},
      {"an unsent offer counts as answered", 2, {{1, true}}, 1, true, {false, true}},
      {"one recipient on two nodes, one took it",
       2,
       {{0, false}, {0, true}},
       0,
       true,
       {true, false}},
      {"an index out of range is no answer", 1, {{5, true}}, 0, false, {false, false}},
      {"nothing offered", 0, {}, 0, true, {false, false}},
  };
  for (const AnswersCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = Answers(2, c.offers, Clock::now() + std::chrono::hours(1));
    for (const auto& [index, taken] : c.answered) answers->Answer(index, taken);
    for (int i = 0; i < c.unsent; ++i) answers->Unsent();
    EXPECT_EQ(answers->Settled(Clock::now()), c.settled);
    EXPECT_EQ(answers->Close(), c.taken);
  }
}

// The wait is over at the deadline, answered or not; once closed, a late
// answer changes nothing and no longer touches the owner's wake.
TEST(OfferAnswersTest, TheDeadlineSettlesAndCloseFixesTheResult) {
  EventHandle wake;
  ASSERT_TRUE(wake.Create(true, false));
  const auto deadline = Clock::now() + milliseconds(30);
  const auto answers = Answers(1, 1, deadline, &wake);
  EXPECT_FALSE(answers->Settled(Clock::now()));
  answers->Wait();
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_TRUE(answers->Settled(Clock::now()));
  EXPECT_EQ(answers->Close(), std::vector<bool>{false});
  EXPECT_FALSE(answers->Answer(0, true));
  EXPECT_EQ(answers->Close(), std::vector<bool>{false});
  EXPECT_FALSE(wake.WaitFor(0));

  const auto early = Answers(1, 1, Clock::now() + std::chrono::hours(1), &wake);
  EXPECT_TRUE(early->Answer(0, true));
  EXPECT_TRUE(wake.WaitFor(0));  // the last answer wakes the owner
  early->Wait();                 // and ends a wait at once
  EXPECT_EQ(early->Close(), std::vector<bool>{true});
}

// A connection's queue writing into one end of a socket pair.
struct Connection {
  Connection() {
    if (!sessionLock.created()) {
      EXPECT_TRUE(sessionLock.Create());
    }
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    EXPECT_TRUE(wake.Create(true, false));
    EXPECT_TRUE(outbox.Create(&wake, ends[0]));
    EXPECT_TRUE(echoes.Create());
  }
  ~Connection() {
    close(ends[0]);
    close(ends[1]);
  }

  // A chat line to ids, each offered to another node, param as its
  // request's; its answers come into *answers.
  std::unique_ptr<PendingEcho> Line(const std::vector<std::string>& ids, const std::string& text,
                                    int param, Clock::time_point deadline,
                                    std::shared_ptr<OfferAnswers>* answers) {
    auto echo = std::make_unique<PendingEcho>();
    echo->param = param;
    echo->text = text;
    echo->started = Clock::now();
    for (size_t i = 0; i < ids.size(); ++i) {
      echo->recipients.push_back({ids[i], 5, false});
      echo->line.handed.push_back(Handover::kNotReached);
      echo->line.offered.push_back(i);
    }
    *answers = Answers(ids.size(), static_cast<int>(ids.size()), deadline, &wake);
    echo->line.answers = *answers;
    return echo;
  }

  // Each record the peer can read now: its command and param, then its
  // fields, as "command/param: field | field".
  std::vector<std::string> Written() {
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> records;
    size_t at = 0;
    while (at + Message::kHeaderSize <= bytes.size()) {
      Message m;
      m.Assign(reinterpret_cast<const unsigned char*>(bytes.data() + at),
               static_cast<int>(bytes.size() - at));
      std::string record =
          std::to_string(m.GetCommand()) + "/" + std::to_string(m.GetParam()) + ":";
      for (int i = 0; i < m.GetFieldCount(); ++i) {
        std::string field;
        m.ReadField(i, &field);
        record += (i == 0 ? " " : " | ") + field;
      }
      records.push_back(record);
      at += static_cast<size_t>(m.GetWireLength());
    }
    return records;
  }

  static void Said(const Message&) {}

  int ends[2] = {-1, -1};
  EventHandle wake;
  Outbox outbox;
  EchoQueue echoes;
};

std::string Echo(int param, const std::string& fields) {
  return std::to_string(RES_ECHO) + "/" + std::to_string(param) + ": " + fields;
}

// Replies wait behind the oldest line still answered, whatever is ready
// behind it, and then go out in the order pushed.
TEST(EchoQueueTest, RepliesWaitBehindALineStillAnsweredAndGoInOrder) {
  Connection c;
  const auto later = Clock::now() + std::chrono::hours(1);
  std::shared_ptr<OfferAnswers> first, third;
  EXPECT_TRUE(c.echoes.Push(c.Line({"r1", "r2"}, "one", 1, later, &first)));
  Message friends;
  friends.SetCommand(RES_FRIENDS);
  friends.SetParam(2);
  EXPECT_FALSE(c.echoes.Push(friends));
  EXPECT_FALSE(c.echoes.Push(c.Line({"r3"}, "three", 3, later, &third)));

  third->Answer(0, true);
  EXPECT_GT(c.echoes.DueMs(), 0);  // not ready: the first line waits
  EXPECT_TRUE(c.echoes.WriteReady(c.outbox, Connection::Said));
  EXPECT_TRUE(c.Written().empty());

  first->Answer(1, true);
  first->Answer(0, false);
  EXPECT_EQ(c.echoes.DueMs(), 0);
  EXPECT_TRUE(c.echoes.WriteReady(c.outbox, Connection::Said));
  EXPECT_EQ(c.Written(),
            (std::vector<std::string>{Echo(1, "one | r1 | \x05"),
                                      std::to_string(RES_FRIENDS) + "/2:", Echo(3, "three")}));
  EXPECT_TRUE(c.echoes.Empty());
  EXPECT_EQ(c.echoes.DueMs(), -1);
}

// A line whose wait ran out lists every recipient not answered for as
// unreached, and WriteAll waits for it before writing what follows.
TEST(EchoQueueTest, WriteAllWaitsForTheDeadlineOfALineNotAnswered) {
  Connection c;
  std::shared_ptr<OfferAnswers> answers;
  c.echoes.Push(c.Line({"r1", "r2"}, "late", 4, Clock::now() + milliseconds(30), &answers));
  Message error;
  error.SetCommand(RES_ERROR);
  c.echoes.Push(error);
  answers->Answer(1, true);
  EXPECT_TRUE(c.echoes.WriteAll(c.outbox, Connection::Said));
  EXPECT_EQ(c.Written(), (std::vector<std::string>{Echo(4, "late | r1 | \x05"),
                                                   std::to_string(RES_ERROR) + "/0:"}));
  EXPECT_FALSE(answers->Answer(0, true));  // too late: the echo is out
}

}  // namespace
