// The server's start-up, accept loop and connection pipeline, seen from
// outside: real database, real server, real sockets, and its console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console_lines.h"
#include "protocol/command_codes.h"
#include "tests/e2e/e2e_support.h"
#include "tests/harness/console_text.h"
#include "tests/harness/message_builders.h"
#include "tests/harness/run_command.h"
#include "tests/harness/test_client.h"

namespace lines = console_lines;

namespace e2e {
namespace {

const std::string kSignature(Message::kSignature, Message::kSignatureSize);
const std::string kResErrorBytes = std::string("\xBF\xA1\xB7\xAF", 4);
const std::string kReqAuthBytes = std::string("\xC0\xCE\xC1\xF5", 4);

// A temporary folder removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tav-e2e-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

// "Closing:" and the record's address: 0x and hex digits.
bool IsClosingLine(const std::string& line) {
  const std::string prefix = kClosing + "0x";
  if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size()) return false;
  return line.find_first_not_of("0123456789abcdefABCDEF", prefix.size()) == std::string::npos;
}

std::string SettingsFor(const std::string& db_host) {
  return "db_name = tavu_db\ndb_host = " + db_host + "\ndb_user = tav\ndb_password = nothing\n";
}

// A request block whose signature is wrong in its first byte.
std::string WrongSignatureBlock() {
  std::string bytes = WireBytes(MakeRequest(REQ_AUTH, 0, {"abc", "pw"}));
  bytes[0] = 'X';
  return bytes;
}

// The 32 bytes of the RES_ERROR reply.
void ExpectErrorReply(const std::optional<std::string>& bytes) {
  ASSERT_TRUE(bytes) << "no 32-byte reply";
  EXPECT_EQ(bytes->substr(0, 12), kSignature);
  EXPECT_EQ(Hex(bytes->substr(12, 4)), Hex(kResErrorBytes));
  EXPECT_EQ((*bytes)[16], '\0') << "param";
  EXPECT_EQ((*bytes)[17], '\0') << "field count";
}

// ---------------------------------------------------------------- start-up

TEST(StartupTest, NoSocketIsOpenedBeforeTheDatabaseAnswers) {
  // A database socket that accepts and never greets holds the server in its
  // connect; meanwhile it must not listen. Then the database goes away.
  TempDir dir;
  std::string socket_path = dir.Path() + "/mysqld.sock";
  int database = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(database, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(database, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(database, 1), 0);

  ServerOptions options;
  options.config = dir.Write("tav.conf", SettingsFor(socket_path));
  ServerProcess server(options);
  struct pollfd entry = {database, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10000), 1) << "the server never came to the database";
  int held = accept4(database, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);

  EXPECT_FALSE(server.IsListening());
  EXPECT_EQ(server.OpenSockets(), 1) << "only the database connection may be open";
  EXPECT_EQ(server.Output(), "");

  close(held);
  close(database);
  ASSERT_TRUE(server.WaitForExit());
  EXPECT_EQ(server.ExitStatus(), std::optional<int>(0));
  EXPECT_EQ(server.Output(), lines::Line(lines::kDbConnectionFailed));
}

// A listening socket on 127.0.0.1 that holds a port for the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A settings file of the private database (the server's, or root's) with
// one line changed, as a new file in dir.
std::string SettingsWith(const TempDir& dir, const std::string& name, const std::string& value,
                         const std::string& base = PrivateDatabase::Instance().ServerConfig()) {
  static int files = 0;
  std::ifstream in(base);
  std::string text, line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + " ") != 0) text += line + "\n";
  return dir.Write(std::to_string(++files) + ".conf", text + name + " = " + value + "\n");
}

// Every way start-up can fail: the line and status it always had, and one
// line on standard error that says why. None shows the password.
TEST(StartupTest, EachFailureKeepsItsLineAndStatusAndSaysWhy) {
  ASSERT_TRUE(PrivateDatabase::Instance().Running());
  TempDir dir;
  TakenPort taken;
  const std::string config = PrivateDatabase::Instance().ServerConfig();
  const std::string noSocket = dir.Path() + "/mysqld.sock";
  const std::string wrongPassword = "not-the-password-42";
  struct Case {
    std::string name;
    std::vector<std::string> prefix;  // runs the server under this
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> reason;  // each is on standard error
  } cases[] = {
      {"a socket path that does not exist",
       {},
       {"--config", SettingsWith(dir, "db_host", noSocket)},
       0,
       lines::Line(lines::kDbConnectionFailed),
       {"no socket at '" + noSocket + "' (No such file or directory)", "tav-admin check"}},
      {"a wrong password",
       {},
       {"--config", SettingsWith(dir, "db_password", wrongPassword)},
       0,
       lines::Line(lines::kDbConnectionFailed),
       {"as 'tav': Access denied for user 'tav'", "wrong db_user or db_password",
        "tav-admin check"}},
      {"a database the user may not use",
       {},
       {"--config", SettingsWith(dir, "db_name", "no_such_db")},
       0,
       lines::Line(lines::kDbConnectionFailed),
       {"Access denied for user 'tav'@'localhost' to database 'no_such_db'",
        "db_user may not use this database, or it does not exist"}},
      {"an unknown database",
       {},
       {"--config",
        SettingsWith(dir, "db_name", "no_such_db", PrivateDatabase::Instance().AdminConfig())},
       0,
       lines::Line(lines::kDbConnectionFailed),
       {"cannot connect to database 'no_such_db'", "Unknown database 'no_such_db'",
        "create it, then run tav-admin init"}},
      {"nothing listening at the database's address",
       {},
       {"--config",
        SettingsWith(dir, "db_host", "127.0.0.1:" + std::to_string(ServerProcess::FreePort()))},
       0,
       lines::Line(lines::kDbConnectionFailed),
       {"Can't connect to server on '127.0.0.1'", "is not running"}},
      {"a port in use",
       {},
       {"--config", config, "--port", std::to_string(taken.Port())},
       1,
       "",
       {"cannot listen on 127.0.0.1:" + std::to_string(taken.Port()) + ": the port is in use",
        "bind() error\n"}},
      {"a port below 1024 without the capability",
       // root gives the capability up; anyone else has not got it.
       geteuid() == 0
           ? std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set=-net_bind_service",
                                      "--inh-caps=-net_bind_service"}
           : std::vector<std::string>{},
       {"--config", config, "--port", "999"},
       1,
       "",
       {"cannot listen on 127.0.0.1:999: ports below 1024 need root or CAP_NET_BIND_SERVICE",
        "bind() error\n"}},
      {"an address not of this machine",
       {},
       {"--config", config, "--bind", "192.0.2.1"},
       1,
       "",
       {"cannot listen on 192.0.2.1:", "not an address of this machine", "bind() error\n"}},
      {"a comment after a value",
       {},
       {"--config", dir.Write("comment.conf", "db_name = tavu_db\ndb_host = localhost # socket\n")},
       2,
       "",
       {"comment.conf:2: a '#' after a blank in the value of db_host"}},
  };
  // Where every port is open to everyone, the capability case cannot fail.
  int unprivilegedFrom = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivilegedFrom;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.find("capability") != std::string::npos && unprivilegedFrom <= 999) continue;
    std::vector<std::string> argv = c.prefix;
    argv.push_back(ServerProcess::BinaryPath());
    // --bind and --port first: a case's own come later and win.
    for (const std::string& a : {std::string("--bind"), std::string("127.0.0.1"),
                                 std::string("--port"), std::to_string(ServerProcess::FreePort())})
      argv.push_back(a);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult run = RunCommand(argv, "", {}, std::chrono::seconds(30));
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out) << run.Describe();
    EXPECT_EQ(run.exit_status, c.status) << run.Describe();
    EXPECT_EQ(run.out, c.out) << run.Describe();
    for (const std::string& part : c.reason)
      EXPECT_NE(run.err.find(part), std::string::npos) << "no '" << part << "' in: " << run.err;
    EXPECT_EQ(run.err.find(wrongPassword), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1)
          << "one reason line: " << run.err;
    }
  }
}

// Options take `--name value` and `--name=value`; a wrong one is a short
// usage error with status 2 that names it. The accepted ones run on to the
// database, which is not there.
TEST(StartupTest, OptionsTable) {
  TempDir dir;
  const std::string config = dir.Write("tav.conf", SettingsFor(dir.Path() + "/mysqld.sock"));
  const std::string port = std::to_string(ServerProcess::FreePort());
  const std::string accepted = lines::Line(lines::kDbConnectionFailed);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;    // all of standard output
    std::string error;  // the first line of standard error
  } cases[] = {
      {{"--config", config, "--port", port, "--bind", "127.0.0.1"}, 0, accepted, ""},
      {{"--config=" + config, "--port=" + port, "--bind=localhost"}, 0, accepted, ""},
      {{"--port", "0"},
       2,
       "",
       "tav-server: --port needs a number from 1 to 65535, not '0' (try --help)"},
      {{"--port=65536"},
       2,
       "",
       "tav-server: --port needs a number from 1 to 65535, not '65536' (try --help)"},
      {{"--port", "10x"},
       2,
       "",
       "tav-server: --port needs a number from 1 to 65535, not '10x' (try --help)"},
      {{"--port"}, 2, "", "tav-server: --port needs a value (try --help)"},
      {{"--config="}, 2, "", "tav-server: --config needs a file name (try --help)"},
      {{"--verbose"}, 2, "", "tav-server: unknown option '--verbose' (try --help)"},
      {{"--help=yes"}, 2, "", "tav-server: --help takes no value (try --help)"},
      {{"--bind", "no-such-host.invalid"},
       2,
       "",
       "tav-server: --bind 'no-such-host.invalid' is neither an IPv4 address nor a known host "
       "name"},
      {{"--bind", "::1"},
       2,
       "",
       "tav-server: --bind '::1' is neither an IPv4 address nor a known host name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ServerProcess::BinaryPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("tav-server" + shown);
    const CommandResult run = RunCommand(argv, "", {}, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_status, c.status) << run.Describe();
    EXPECT_EQ(run.out, c.out) << run.Describe();
    const std::string first = run.err.substr(0, run.err.find('\n'));
    if (c.status == 2) {
      EXPECT_EQ(first.compare(0, c.error.size(), c.error), 0) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "short: " << run.err;
    }
  }
}

// An editor may start the settings file with a byte-order mark; the server
// reads the first setting all the same.
TEST(StartupTest, ASettingsFileWithAByteOrderMarkIsRead) {
  ASSERT_TRUE(PrivateDatabase::Instance().Running());
  TempDir dir;
  std::ifstream in(PrivateDatabase::Instance().ServerConfig());
  std::stringstream text;
  text << in.rdbuf();
  // The server's user may only use tavu_db: a db_name left unread would
  // still be right, so the mark goes before a line that must be read.
  const std::string settings =
      "\xEF\xBB\xBF"
      "db_name = tavu_db\n" +
      text.str();
  ServerOptions options;
  options.config = dir.Write("bom.conf", settings);
  ServerProcess server(options);
  EXPECT_TRUE(server.WaitUntilListening()) << server.Errors();
  EXPECT_EQ(server.Errors().find("unknown setting"), std::string::npos) << server.Errors();
}

// Standard error says when the server is ready and why it ends; a signal
// still ends it as a signal does.
TEST(StartupTest, ReadyAndStoppingLines) {
  ASSERT_TRUE(PrivateDatabase::Instance().Running());
  for (const int signal_number : {SIGTERM, SIGINT}) {
    const std::string name = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    ServerOptions options;
    options.extra_args = {"--bind=localhost"};  // a host name of this machine
    ServerProcess server(options);
    const std::string ready =
        "tav-server: listening on 127.0.0.1:" + std::to_string(server.Port()) + " (10 seats)\n";
    ASSERT_TRUE(server.WaitForErrors(ready)) << server.Errors();
    EXPECT_TRUE(server.IsListening());
    ASSERT_TRUE(server.Signal(signal_number));
    ASSERT_TRUE(server.WaitForExit());
    EXPECT_EQ(server.TermSignal(), std::optional<int>(signal_number));
    EXPECT_EQ(server.Errors(), ready + "tav-server: stopping on " + name + "\n");
  }
}

TEST_F(ServerTest, ClientThatClosesAtOnceDoesNotDisturbTheAcceptLoop) {
  {
    TestClient gone(server_->Port());
    ASSERT_TRUE(gone.Connected());
  }
  TestClient next(server_->Port());
  ASSERT_TRUE(next.SendRaw(WrongSignatureBlock()));
  ExpectErrorReply(next.ReadRawExactly(32));
  EXPECT_FALSE(server_->Exited());
}

// --------------------------------------------------------- console lines

TEST(ConsoleTest, LifeOfAClientThatConnectsAndCloses) {
  struct Case {
    const char* name;
    bool close_while_waiting;  // close once the processing thread waits
  } cases[] = {{"closes at once", false}, {"closes while its processing thread waits", true}};
  ASSERT_TRUE(PrivateDatabase::Instance().Running());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_TRUE(server.WaitUntilListening());
    {
      TestClient client(server.Port());
      ASSERT_TRUE(client.Connected());
      if (c.close_while_waiting) {
        ASSERT_TRUE(server.WaitForOutput(Line(kBlocked)));
      }
    }
    ASSERT_TRUE(server.WaitForOutput(Line(kConnectionClosed)));
    const std::vector<std::string> lines = SplitLines(server.Output());
    SCOPED_TRACE("console:\n" + Printable(lines));

    // The main thread's two lines come before either thread starts; the
    // receive thread's last line ends it all.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kConnected);
    EXPECT_EQ(lines[1], SessCount(1));
    EXPECT_EQ(lines.back(), kConnectionClosed);
    // Main, receive and processing thread count; the processing thread may
    // start only once the session is gone, and then counts 0.
    const std::vector<std::string> counts = LinesStartingWith(lines, {kSessCount});
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_GE(CountLines(lines, SessCount(1)), 2u);
    if (CountLines(lines, SessCount(0)) == 1) {
      EXPECT_GT(FindLine(lines, SessCount(0)), FindLine(lines, kSessionDeleted));
    } else {
      EXPECT_EQ(CountLines(lines, SessCount(1)), 3u);
    }
    EXPECT_EQ(CountLines(lines, kSpsDestroyed), 1u);
    EXPECT_LE(CountLines(lines, kBlocked), 1u);
    if (c.close_while_waiting) {
      EXPECT_EQ(CountLines(lines, kBlocked), 1u);
    }
    EXPECT_EQ(CountLines(lines, kADPing), 0u);

    // Taking out the processing thread's lines leaves the receive thread's
    // teardown in one piece, with its two empty lines.
    std::vector<std::string> rest =
        WithoutLines(lines, {SessCount(1), SessCount(0), kBlocked, kSpsDestroyed});
    ASSERT_EQ(rest.size(), 8u);
    EXPECT_TRUE(IsClosingLine(rest[1])) << Printable(rest[1]);
    rest[1] = kClosing;
    EXPECT_EQ(rest, (std::vector<std::string>{kConnected, kClosing, kBufferDestroyed, "",
                                              kSessionDeleted, "", kWaitSps, kConnectionClosed}));

    // The processing thread ends after the queue is gone and before the
    // connection is closed; a waiting one had blocked before.
    size_t closing = 0;
    while (lines[closing].compare(0, kClosing.size(), kClosing) != 0) ++closing;
    size_t destroyed = FindLine(lines, kBufferDestroyed);
    size_t sps_end = FindLine(lines, kSpsDestroyed);
    EXPECT_LT(destroyed, sps_end);
    EXPECT_LT(sps_end, lines.size() - 1);
    if (c.close_while_waiting) {
      EXPECT_LT(FindLine(lines, kBlocked), closing);
    }
    // The receive thread counted before it closed.
    size_t counts_before_closing = 0;
    for (size_t i = 0; i < closing; ++i) counts_before_closing += lines[i] == SessCount(1);
    EXPECT_GE(counts_before_closing, 2u);
  }
}

TEST_F(ServerTest, CountFallsWhenAClientHasGone) {
  // Each client's three count lines (main, processing, receive thread),
  // after the lines of everything before it.
  auto connect = [&](TestClient& client) -> std::vector<std::string> {
    size_t from = server_->OutputSize();
    size_t blocked = server_->CountInOutput(Line(kBlocked));
    EXPECT_TRUE(client.Connect(server_->Port()));
    EXPECT_TRUE(server_->WaitForOccurrences(kSessCount, 3, from));
    EXPECT_TRUE(server_->WaitForOccurrences(Line(kBlocked), blocked + 1));
    return LinesStartingWith(SplitLines(server_->OutputSince(from)), {kSessCount});
  };
  const std::vector<std::string> one(3, SessCount(1)), two(3, SessCount(2));
  TestClient a, b, c, d;
  EXPECT_EQ(connect(a), one);
  EXPECT_EQ(connect(b), two);
  b.Close();
  ASSERT_TRUE(server_->WaitForOutput(Line(kConnectionClosed)));
  EXPECT_EQ(connect(c), two) << "b's session was removed";
  a.Close();
  c.Close();
  ASSERT_TRUE(server_->WaitForOccurrences(Line(kConnectionClosed), 3));
  EXPECT_EQ(connect(d), one);
}

// ------------------------------------------------------ request pipeline

TEST_F(ServerTest, QueuedRequestsAreAnsweredInOrder) {
  EnsureMember("abc", "secret");
  // Three whole records in one send: each receive takes one of them.
  const Message requests[] = {MakeRequest(REQ_AUTH, 0, {"abc"}),
                              MakeRequest(REQ_AUTH, 0, {"abc", "secret"}),
                              MakeRequest(REQ_CHAT, 7, {"third"})};
  TestClient client(server_->Port());
  ASSERT_TRUE(server_->WaitForOutput(Line(kBlocked)));
  size_t from = server_->OutputSize();
  std::string stream;
  for (const Message& request : requests) stream += RecordBytes(request);
  ASSERT_TRUE(client.SendRaw(stream));

  std::vector<std::string> replies;
  for (int i = 0; i < 3; ++i) {
    std::optional<Message> reply = client.Read();
    ASSERT_TRUE(reply) << "reply " << i;
    replies.push_back(WireBytes(*reply));
  }
  std::vector<std::string> commands;
  for (const std::string& bytes : replies) {
    Message reply;
    reply.Assign(reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<int>(bytes.size()));
    commands.push_back(CommandName(reply.GetCommand()));
    if (commands.size() == 3) {
      EXPECT_EQ(reply.GetParam(), 7);
      EXPECT_EQ(Fields(reply), (std::vector<std::string>{"third"}));
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"RES_ERROR", "RES_AUTH_OK", "RES_ECHO"}));
  EXPECT_EQ(replies[0].size(), 32u);
  EXPECT_EQ(replies[1].size(), 32u);

  ASSERT_TRUE(server_->WaitForOccurrences(kRespond, 3, from));
  const std::vector<std::string> lines = SplitLines(server_->OutputSince(from));
  SCOPED_TRACE("console:\n" + Printable(lines));
  std::vector<std::string> expected_sps, expected_received;
  for (int i = 0; i < 3; ++i) {
    expected_sps.push_back(kADPing);
    expected_sps.push_back(kRespond + LoggedText(replies[i], 100));
    expected_received.push_back(kReceived + LoggedText(RecordBytes(requests[i]), 32));
  }
  EXPECT_EQ(LinesStartingWith(lines, {kADPing, kRespond}), expected_sps);
  EXPECT_EQ(LinesStartingWith(lines, {kReceived}), expected_received);
  EXPECT_TRUE(client.ExpectSilence(100));
}

TEST_F(ServerTest, BadRequestsAreAnsweredTwiceThenProcessingStops) {
  struct Case {
    const char* name;
    std::string block;
  };
  auto with_count = [](int count) {
    Message message = MakeRequest(REQ_AUTH, 0, {"abc", "pw"});
    message.MutableBytes()[Message::kFieldCountOffset] = static_cast<unsigned char>(count);
    return WireBytes(message);
  };
  std::string last_signature_byte = WireBytes(MakeRequest(REQ_AUTH, 0, {"abc", "pw"}));
  last_signature_byte[11] = 'e';
  const Case cases[] = {{"first signature byte wrong", WrongSignatureBlock()},
                        {"last signature byte wrong", last_signature_byte},
                        {"field count 14", with_count(14)},
                        {"field count byte 0x80", with_count(0x80)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = server_->OutputSize();
    size_t closed = server_->CountInOutput(Line(kConnectionClosed));
    TestClient client(server_->Port());
    ASSERT_TRUE(server_->WaitForOutput(Line(kBlocked), from));
    for (int strike = 0; strike < 2; ++strike) {
      ASSERT_TRUE(client.SendRaw(c.block));
      ExpectErrorReply(client.ReadRawExactly(32));
    }
    ASSERT_TRUE(client.SendRaw(c.block));
    ASSERT_TRUE(server_->WaitForOutput(Line(kSpsDestroyed), from));
    EXPECT_TRUE(client.ExpectSilence(100)) << "the third bad request is not answered";

    // The server closes the connection by itself, without waiting for the
    // client to send again.
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(client.Pending(), 0u);
    ASSERT_TRUE(server_->WaitForOccurrences(Line(kConnectionClosed), closed + 1));
    const std::vector<std::string> lines = SplitLines(server_->OutputSince(from));
    SCOPED_TRACE("console:\n" + Printable(lines));
    EXPECT_EQ(CountLines(lines, kADPing), 3u);
    EXPECT_EQ(LinesStartingWith(lines, {kRespond}).size(), 3u);
    EXPECT_EQ(LinesStartingWith(lines, {kReceived}).size(), 3u);
    EXPECT_LT(FindLine(lines, kSpsDestroyed), FindLine(lines, kConnectionClosed));
  }
}

TEST_F(ServerTest, ReceivedBlocksAreLoggedNoFurtherThanTheirHeader) {
  EnsureMember("abc", "secret");
  // A log-in whose header holds no zero byte, so that only the 32-byte
  // bound keeps the password out of the log.
  Message login = MakeRequest(REQ_AUTH, 1, {"abc", "PASSWORD"});
  for (int i = 2; i < Message::kMaxFields; ++i)
    login.MutableBytes()[Message::kLengthsOffset + i] = 1;
  login.MutableBytes()[Message::kReservedOffset] = 1;
  const std::string login_bytes = WireBytes(login);
  ASSERT_EQ(login_bytes.size(), 32u + 3 + 8);

  struct Case {
    const char* name;
    std::string block;
    std::string logged;
  } cases[] = {
      // Its length bytes are control bytes: they are logged escaped.
      {"log-in whose header has no zero byte", login_bytes, LoggedText(login_bytes, 32)},
      {"first byte zero", std::string(1, '\0') + kSignature, ""},
      {"five bytes", kSignature.substr(0, 5), kSignature.substr(0, 5)},
      {"zero inside the header", WireBytes(MakeRequest(REQ_AUTH, 0, {"abc", "secret"})),
       kSignature + kReqAuthBytes},
      {"100 bytes without a zero", std::string(100, 'A'), std::string(32, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = server_->OutputSize();
    size_t closed = server_->CountInOutput(Line(kConnectionClosed));
    {
      TestClient client(server_->Port());
      ASSERT_TRUE(client.SendRaw(c.block));
      std::optional<size_t> end = server_->WaitForOutput(kReceived, from);
      ASSERT_TRUE(end);
      ASSERT_TRUE(server_->WaitForOutput("\n", *end));
      std::string output = server_->OutputSince(*end - kReceived.size());
      EXPECT_EQ(Printable(output.substr(0, kReceived.size() + c.logged.size() + 1)),
                Printable(kReceived + c.logged + "\n"));
      // Processing goes on as for any request before the client leaves.
      ASSERT_TRUE(server_->WaitForOutput(kRespond, from));
    }
    ASSERT_TRUE(server_->WaitForOccurrences(Line(kConnectionClosed), closed + 1));
  }
  const std::string output = server_->Output();
  EXPECT_EQ(output.find("PASSWORD"), std::string::npos);
  EXPECT_EQ(output.find(std::string(33, 'A')), std::string::npos);
}

TEST_F(ServerTest, UnknownCommandsGetNoReplyAndNoStrike) {
  Message thirteen = MakeRequest(0x11223344, 0, std::vector<std::string>(13, ""));
  const std::string unknown[] = {WireBytes(MakeRequest(0x11223344, 0)),
                                 WireBytes(MakeRequest(RES_ECHO, 0, {"not a request"})),
                                 WireBytes(thirteen)};
  TestClient client(server_->Port());
  for (const std::string& block : unknown) {
    SCOPED_TRACE(Hex(block.substr(12, 6)));
    size_t from = server_->OutputSize();
    ASSERT_TRUE(client.SendRaw(block));
    std::optional<size_t> ping = server_->WaitForOutput(Line(kADPing), from);
    ASSERT_TRUE(ping);
    ASSERT_TRUE(server_->WaitForOutput(kRespond, *ping));
    EXPECT_TRUE(client.ExpectSilence(100));
  }
  // Had any of them counted, the second bad request would go unanswered.
  for (int strike = 0; strike < 2; ++strike) {
    ASSERT_TRUE(client.SendRaw(WrongSignatureBlock()));
    ExpectErrorReply(client.ReadRawExactly(32));
  }
  EXPECT_EQ(server_->CountInOutput(Line(kSpsDestroyed)), 0u);
}

// The seats are logged-in members': an eleventh client while ten members
// hold the ten seats is the one without a session.
TEST_F(ServerTest, EleventhClientHasNoSessionAndIsNotServed) {
  std::vector<TestClient> held(10);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "s" + std::to_string(i);
    EnsureMember(id, "pw-" + id);
    ASSERT_TRUE(held[i].Connect(server_->Port()));
    ASSERT_EQ(held[i].Login(id, "pw-" + id), std::optional<uint32_t>(RES_AUTH_OK));
  }
  ASSERT_TRUE(WaitForCount(kSessCount, 30));
  ASSERT_TRUE(WaitForCount(kRespond, 10));  // the last log-in's line is out too
  size_t from = server_->OutputSize();

  TestClient eleventh(server_->Port());
  ASSERT_TRUE(server_->WaitForOccurrences(kSessCount, 3, from));
  ASSERT_TRUE(eleventh.SendRaw(WireBytes(MakeRequest(REQ_AUTH, 0, {"abc"}))));
  ASSERT_TRUE(server_->WaitForOutput(Line(kSpsDestroyed), from));
  EXPECT_TRUE(eleventh.ExpectSilence(100));
  {
    const std::vector<std::string> lines = SplitLines(server_->OutputSince(from));
    SCOPED_TRACE("console:\n" + Printable(lines));
    EXPECT_EQ(LinesStartingWith(lines, {kSessCount}), std::vector<std::string>(3, SessCount(10)));
    EXPECT_TRUE(ContainsInOrder(lines, {kADPing, kNoSession, kSpsDestroyed}));
    std::vector<std::string> responds = LinesStartingWith(lines, {kRespond});
    EXPECT_EQ(responds.size(), 1u);
  }

  // The server closes it without waiting for its next block (as after a
  // third bad request); the ten sessions stay as they were.
  EXPECT_TRUE(eleventh.WaitForClose());
  ASSERT_TRUE(server_->WaitForOutput(Line(kConnectionClosed), from));
  EXPECT_EQ(server_->CountInOutput(Line(kADPing), from), 1u);
  ASSERT_TRUE(held[0].SendRaw(WrongSignatureBlock()));
  ExpectErrorReply(held[0].ReadRawExactly(32));

  // With one of the ten gone, a newcomer takes its place and is served.
  held[9].Close();
  ASSERT_TRUE(server_->WaitForOccurrences(Line(kConnectionClosed), 2, from));
  size_t again = server_->OutputSize();
  TestClient newcomer(server_->Port());
  ASSERT_TRUE(server_->WaitForOccurrences(kSessCount, 3, again));
  EXPECT_EQ(LinesStartingWith(SplitLines(server_->OutputSince(again)), {kSessCount}),
            std::vector<std::string>(3, SessCount(10)));
  ASSERT_TRUE(newcomer.SendRaw(WrongSignatureBlock()));
  ExpectErrorReply(newcomer.ReadRawExactly(32));
}

TEST_F(ServerTest, RequestInProgressIsAnsweredAfterTheClientStopsSending) {
  EnsureMember("abc", "secret");
  // "ADPing" comes just before the request's session check. A close that
  // reaches the teardown in between removes the session first, and then the
  // request rightly finds none: try again, a bounded number of times, until
  // the close meets a request past its check (the log-in's hash verify
  // makes that the usual case).
  constexpr int kAttempts = 5;
  bool answered = false;
  for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
    SCOPED_TRACE(::testing::Message() << "attempt " << attempt + 1);
    const size_t from = server_->OutputSize();
    TestClient client(server_->Port());
    ASSERT_TRUE(client.Send(MakeRequest(REQ_AUTH, 0, {"abc", "secret"})));
    ASSERT_TRUE(server_->WaitForOutput(Line(kADPing), from));
    ASSERT_TRUE(client.ShutdownWrite());
    std::optional<Message> reply = client.Read();
    EXPECT_TRUE(client.WaitForClose());
    const std::optional<size_t> closed = server_->WaitForOutput(Line(kConnectionClosed), from);
    ASSERT_TRUE(closed);
    const std::vector<std::string> lines =
        SplitLines(server_->OutputSince(from).substr(0, *closed - from));
    if (!reply) {
      EXPECT_TRUE(ContainsInOrder(lines, {kADPing, kNoSession})) << Printable(lines);
      continue;
    }
    answered = true;
    EXPECT_EQ(CommandName(reply->GetCommand()), "RES_AUTH_OK");
    EXPECT_TRUE(
        ContainsInOrder(lines, {kADPing, kRespond + kSignature + std::string("\xBC\xBA\xB0\xF8", 4),
                                kSpsDestroyed, kConnectionClosed}))
        << Printable(lines);
  }
  EXPECT_TRUE(answered) << "the close came before the session check " << kAttempts << " times";
}

TEST_F(ServerTest, AcceptedConnectionsWatchForDeadPeers) {
  TestClient client(server_->Port());
  ASSERT_TRUE(server_->WaitForOutput(Line(kBlocked)));
  // The server's end of the connection: local port the server's, remote
  // port the client's. Its timer column is 02 while a keepalive timer runs,
  // with the time left in hundredths of a second.
  char local[8], remote[8];
  std::snprintf(local, sizeof local, "%04X", server_->Port());
  std::snprintf(remote, sizeof remote, "%04X", client.LocalPort());
  std::ifstream table("/proc/" + std::to_string(server_->Pid()) + "/net/tcp");
  std::string line, timer;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer;
    if (local_address.substr(local_address.find(':') + 1) == local &&
        remote_address.substr(remote_address.find(':') + 1) == remote) {
      break;
    }
    timer.clear();
  }
  ASSERT_FALSE(timer.empty()) << "the server's socket is not in the table";
  EXPECT_EQ(timer.substr(0, 3), "02:") << timer;
  long left = std::stol(timer.substr(3), nullptr, 16);
  EXPECT_LT(left, 120 * 100) << "a dead peer would hold its session for " << left / 100 << " s";
}

}  // namespace
}  // namespace e2e
