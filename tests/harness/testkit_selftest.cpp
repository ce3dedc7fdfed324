// The test kit's own checks: message framing over a real loopback stream,
// bounded commands, and the private database it hands to every test.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"
#include "tests/harness/private_database.h"
#include "tests/harness/run_command.h"
#include "tests/harness/test_client.h"

namespace {

// A loopback listener that accepts one client and lets the test write raw
// chunks to it.
class ScriptedPeer {
 public:
  // Leaves sin_port at zero, so the kernel picks a free port; getsockname then reads the chosen
  // one back and port_ keeps it in host byte order. Listening starts here, so a client can connect
  // before Accept() runs on the same thread.
  ScriptedPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedPeer() {
    ClosePeer();
    close(listener_);
  }
  int Port() const { return port_; }
  // Blocks until a connection is waiting, so the tests create their TestClient first. Until this
  // has run peer_ is -1 and Write() fails.
  void Accept() { peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  // A short send counts as a failure. MSG_NOSIGNAL turns a write to a closed client into an error
  // return instead of a SIGPIPE that would end the test program. ASSERT_EQ leaves this function,
  // not the test that called it.
  void Write(const std::string& bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Resetting peer_ lets a test close the stream itself and the destructor call this again without
  // closing the descriptor twice.
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

TEST(TestClientTest, ReadsWholeMessagesWhateverTheChunking) {
  // The second field begins with a zero byte, so its length is given explicitly; built from the
  // bare literal it would be empty.
  const Message first = MakeRequest(RES_ECHO, 3, {"hello", std::string("\0x", 2)});
  const Message second = MakeRequest(RES_ERROR, 0);
  const std::string stream = WireBytes(first) + WireBytes(second);
  // Split points of the stream into separate sends.
  const std::vector<std::vector<size_t>> chunkings = {
      {}, {1}, {31, 32, 33}, {WireBytes(first).size()}, {5, 20, 38, 40}};
  // An empty list sends both messages in one piece. The cuts 31, 32 and 33 fall around the 32
  // bytes that a message without fields takes on the wire.
  for (const std::vector<size_t>& cuts : chunkings) {
    SCOPED_TRACE(::testing::Message() << "cuts " << ::testing::PrintToString(cuts));
    ScriptedPeer peer;
    TestClient client(peer.Port());
    peer.Accept();
    size_t from = 0;
    // Cuts must ascend, since cut - from is unsigned and would wrap. With {5, 20, 38, 40} the
    // sends cover bytes 0-4, 5-19, 20-37 and 38-39, and the rest follows after the loop.
    for (size_t cut : cuts) {
      peer.Write(stream.substr(from, cut - from));
      from = cut;
    }
    peer.Write(stream.substr(from));
    std::optional<Message> a = client.Read();
    std::optional<Message> b = client.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(WireBytes(*a), WireBytes(first));
    EXPECT_EQ(Fields(*a), (std::vector<std::string>{"hello", std::string("\0x", 2)}));
    EXPECT_EQ(a->GetParam(), 3);
    EXPECT_EQ(CommandName(b->GetCommand()), "RES_ERROR");
    EXPECT_EQ(b->GetWireLength(), 32);
    // A byte left over from either message would break the silence.
    EXPECT_TRUE(client.ExpectSilence(20));
  }
}

TEST(TestClientTest, HeaderAnnouncingMoreThanTheRecordFails) {
  struct Case {
    const char* name;
    int count;
    std::vector<int> lengths;
  } cases[] = {{"count 14", 14, {}},
               {"negative count", -1, {}},
               {"negative length", 1, {-5}},
               {"69 data bytes", 2, {60, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    TestClient client(peer.Port());
    peer.Accept();
    Message bad;
    bad.SetCommand(RES_ECHO);
    unsigned char* bytes = bad.MutableBytes();
    // The cast stores a negative value as its low byte: -1 becomes 255 and -5 becomes 251.
    bytes[Message::kFieldCountOffset] = static_cast<unsigned char>(c.count);
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      bytes[Message::kLengthsOffset + i] = static_cast<unsigned char>(c.lengths[i]);
    }
    // Sends the full record whatever the header claims, so a read cannot fail merely for lack of
    // kRecordSize bytes.
    peer.Write(std::string(reinterpret_cast<const char*>(bytes), Message::kRecordSize));
    // Passes if the read raises exactly one nonfatal failure containing this text; that failure is
    // caught and does not count against the test.
    EXPECT_NONFATAL_FAILURE(client.Read(), "received a header");
  }
}

TEST(TestClientTest, SilenceAndCloseAreToldApart) {
  ScriptedPeer peer;
  TestClient client(peer.Port());
  peer.Accept();
  EXPECT_TRUE(client.ExpectSilence(20));
  peer.Write("x");
  // ExpectSilence must leave the byte in place, because the next read still expects to get "x".
  EXPECT_FALSE(client.ExpectSilence(1000));
  EXPECT_EQ(client.ReadRawExactly(1), std::optional<std::string>("x"));
  // An empty result here means the time ran out while the stream was open. After the close Read()
  // comes back empty as well, so PeerClosed() is what separates the two.
  EXPECT_FALSE(client.ReadRawExactly(1, std::chrono::milliseconds(20)));
  peer.ClosePeer();
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_FALSE(client.Read(std::chrono::milliseconds(20)));
}

TEST(RunCommandTest, StatusStreamsAndDeadline) {
  // cat ends at end of input, so this also needs standard input to be closed once "in\n" is
  // written.
  CommandResult echoed = RunCommand({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "in\n");
  EXPECT_TRUE(echoed.started);
  EXPECT_EQ(echoed.exit_status, 3);
  EXPECT_EQ(echoed.out, "in\n");
  EXPECT_EQ(echoed.err, "oops\n");

  // A daemon left holding the streams does not hold up the call.
  CommandResult detached = RunCommand({"/bin/sh", "-c", "sleep 3 & echo started"});
  EXPECT_TRUE(detached.Succeeded()) << detached.Describe();

  // exec puts sleep in the shell's place, so the process that overruns the 100 ms is the command
  // itself and not a child of it.
  CommandResult stuck =
      RunCommand({"/bin/sh", "-c", "exec sleep 30"}, "", {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(stuck.timed_out);
  EXPECT_FALSE(stuck.Succeeded());
}

TEST(PrivateDatabaseTest, MembersFixturesAndRestart) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  ASSERT_TRUE(db.Running());
  // The quote and the backslash in the password would break an insert that did not escape them.
  ASSERT_TRUE(db.AddMember("kit", "pa'ss\\word"));
  std::optional<std::string> stored = db.Sql("SELECT pass FROM tavu_member WHERE id = 'kit';");
  ASSERT_TRUE(stored);
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(stored->rfind("$argon2id$", 0), 0u) << *stored;
  EXPECT_EQ(db.Sql("SELECT '" + PrivateDatabase::Quote("a'b\\c") + "';"),
            std::optional<std::string>("a'b\\\\c\n"));  // batch mode escapes the backslash

  pid_t before = db.Pid();
  EXPECT_GT(before, 0);
  ASSERT_TRUE(db.Stop());
  EXPECT_EQ(db.Pid(), -1);
  ASSERT_TRUE(db.Start());
  EXPECT_GT(db.Pid(), 0);
  // The member added before the stop must still be there, so a restart keeps the data.
  EXPECT_EQ(db.Sql("SELECT COUNT(*) FROM tavu_member WHERE id = 'kit';"),
            std::optional<std::string>("1\n"));
}

}  // namespace
