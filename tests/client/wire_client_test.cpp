// A request and its reply over a real loopback connection, with a scripted
// peer in the server's place: talk messages routed aside, late replies
// dropped, silence and closing told apart.
#include "client/wire_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"

namespace {

// Accepts one connection, reads one request and answers it with what script
// makes of the request; then closes or keeps the connection open until the
// test is done.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const Message& request)>;

  // The socket is listening by the time the constructor returns, so a client can connect at once,
  // even before the thread reaches accept4.
  ScriptedServer(Script script, bool closeAfter) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, which lets the system choose a free one, so tests never compete for
    // a fixed port. getsockname can tell the number only after this bind.
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    shutdown_[0] = shutdown_[1] = -1;
    EXPECT_EQ(pipe(shutdown_), 0);
    // Started last, because Serve uses the listener and the pipe. The script is captured by value,
    // so the thread does not depend on the constructor's argument.
    thread_ = std::thread([this, script, closeAfter] { Serve(script, closeAfter); });
  }
  // The order matters: closing the write end wakes a Serve that is holding its connection open,
  // the join waits for it to finish, and only then may the descriptors that the thread uses be
  // closed.
  ~ScriptedServer() {
    close(shutdown_[1]);
    thread_.join();
    close(shutdown_[0]);
    close(listener_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  void Serve(const Script& script, bool closeAfter) {
    const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    unsigned char bytes[Message::kRecordSize];
    const ssize_t n = recv(peer, bytes, sizeof bytes, 0);
    Message request;
    // A failed or ended read gives a request of length 0 instead of a negative one, and the script
    // is still asked for an answer.
    request.Assign(bytes, static_cast<int>(n > 0 ? n : 0));
    const std::string answer = script(request);
    // The whole answer goes out in one send, so messages that a script joins together can reach
    // the client in a single read. MSG_NOSIGNAL turns a client that has gone into an error, where
    // SIGPIPE would end the test program.
    if (!answer.empty()) send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Holding the connection open is what makes an empty answer look like silence to the client.
    // If it were closed here, the timeout case would see a closed connection instead.
    if (!closeAfter) {
      char byte;
      // Until the test ends: the pipe's write end closing wakes this read.
      (void)read(shutdown_[0], &byte, 1);
    }
    close(peer);
  }

  int listener_ = -1;
  int port_ = 0;
  int shutdown_[2];
  std::thread thread_;
};

// Gives one message as wire bytes, so that scripts can join several with + to decide what arrives
// and in which order.
std::string Reply(uint32_t code, int param, std::initializer_list<std::string> fields = {}) {
  return WireBytes(MakeRequest(code, param, fields));
}

// A talk message carries the sender, one zero byte and the text. Its parameter is 0, so it is not
// tied to any request.
std::string Talk(const std::string& sender, const std::string& text) {
  return Reply(MSG_TALK, 0, {sender, std::string(1, '\0'), text});
}

// A reply belongs to a request when both its kind and its parameter fit. RES_ADD_OK with the right
// parameter is dropped after REQ_INFO, because it is of the wrong kind, while RES_ERROR is taken
// as the answer even with parameter 0.
TEST(WireClientTest, RepliesAreFoundAmongTalkMessagesAndLateReplies) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    bool closeAfter;
    WireClient::Status status;
    int talkQueued;
    int dropped;
  } cases[] = {
      {"reply alone", [](const Message& r) { return Reply(RES_FRIENDS, r.GetParam()); }, false,
       WireClient::Status::kOk, 0, 0},
      {"talk between request and reply",
       [](const Message& r) { return Talk("ann", "hi") + Reply(RES_FRIENDS, r.GetParam()); }, false,
       WireClient::Status::kOk, 1, 0},
      {"talk right behind the reply",
       [](const Message& r) { return Reply(RES_FRIENDS, r.GetParam()) + Talk("ann", "hi"); }, false,
       WireClient::Status::kOk, 1, 0},
      {"a late reply to an earlier request first",
       [](const Message& r) {
         // The client stamps its request with a parameter and the script echoes it. One higher
         // stands for another request, so the first reply is dropped and counted and the second is
         // returned.
         return Reply(RES_FRIENDS, r.GetParam() + 1) + Reply(RES_FRIENDS, r.GetParam());
       },
       false, WireClient::Status::kOk, 0, 1},
      {"a reply of another kind first",
       [](const Message& r) { return Reply(RES_ADD_OK, r.GetParam()) + Reply(RES_ERROR, 0); },
       false, WireClient::Status::kOk, 0, 1},
      {"silence", [](const Message&) { return std::string(); }, false, WireClient::Status::kTimeout,
       0, 0},
      {"talk, then the connection closes", [](const Message&) { return Talk("bob", "bye"); }, true,
       WireClient::Status::kClosed, 1, 0},
      {"bytes that are no message", [](const Message&) { return std::string(40, 'x'); }, false,
       WireClient::Status::kFailed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new server and a new client, because a server answers only one request and
    // the counts of queued and dropped messages must start at zero.
    ScriptedServer server(c.script, c.closeAfter);
    WireClient client;
    std::string error;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 2000, &error)) << error;
    Message request = MakeRequest(REQ_INFO, 0);
    Message reply;
    // The request is passed by pointer because Exchange writes the stamp into it, which is what
    // the next checks read. The silence row waits out the full limit of 300, so a larger value
    // would slow the test down.
    EXPECT_EQ(client.Exchange(&request, 300, &reply, &error), c.status) << error;
    if (c.status == WireClient::Status::kOk) {
      EXPECT_NE(request.GetParam(), 0) << "every request but the log-in is stamped";
      EXPECT_TRUE(WireClient::Answers(request, reply)) << CommandName(reply.GetCommand());
    }
    int queued = 0;
    Message talk;
    // Talk is collected whatever the status was: a message that came before the connection closed
    // must still be handed over.
    while (client.PopTalk(&talk)) {
      EXPECT_EQ(CommandName(talk.GetCommand()), "MSG_TALK");
      ++queued;
    }
    EXPECT_EQ(queued, c.talkQueued);
    EXPECT_EQ(client.DroppedReplies(), c.dropped);
  }
}

TEST(WireClientTest, AServerThatIsNotThereIsReportedAsUnreachable) {
  // A port that was just free: bind it, note it, close it.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket never listened and is closed before the client tries, so the connection is refused
  // at once and does not run into the time limit.
  close(s);
  WireClient client;
  std::string error;
  EXPECT_FALSE(client.Connect("127.0.0.1", std::to_string(ntohs(address.sin_port)), 2000, &error));
  EXPECT_NE(error.find("cannot reach the server"), std::string::npos) << error;
  // The name ending .invalid is reserved and never resolves, so this fails at the lookup, which
  // must be reported differently from a server that does not answer.
  EXPECT_FALSE(client.Connect("no-such-host.invalid", "1000", 2000, &error));
  EXPECT_NE(error.find("cannot find the server"), std::string::npos) << error;
}

}  // namespace
