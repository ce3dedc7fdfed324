// tav-client against the real server and its private database: the scripted
// commands, a chat between a listening client and a saying one with Hangul
// crossing the wire as CP949, and the interactive mode on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_lines.h"
#include "protocol/command_codes.h"
#include "tests/harness/message_builders.h"
#include "tests/harness/private_database.h"
#include "tests/harness/run_command.h"
#include "tests/harness/server_process.h"
#include "tests/harness/spawn_child.h"
#include "tests/harness/test_certificates.h"
#include "tests/harness/test_client.h"

namespace lines = console_lines;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const milliseconds kBound{10000};
const std::vector<std::string> kLocale = {"LC_ALL=C.UTF-8"};

// A member with a password file of its own.
struct Member {
  std::string id;
  std::string password;
  std::string passwordFile;
};

Member AddMember(const std::string& id) {
  Member member{id, "pw-" + id + "-s3cret", ""};
  EXPECT_TRUE(PrivateDatabase::Instance().AddMember(member.id, member.password));
  member.passwordFile = PrivateDatabase::Instance().Dir() + "/" + id + ".password";
  std::ofstream(member.passwordFile) << member.password << "\n";
  return member;
}

std::vector<std::string> ClientArgs(int port, const Member& member,
                                    std::vector<std::string> command) {
  std::vector<std::string> argv = {TAV_CLIENT_PATH, "--port",          std::to_string(port),
                                   "--host",        "127.0.0.1",       "--id",
                                   member.id,       "--password-file", member.passwordFile};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Reads what a child writes to fd until it holds text, bounded.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}

  // True once text has come at or after the last match's end.
  bool WaitFor(const std::string& text, milliseconds bound = kBound) {
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
      const size_t at = seen_.find(text, from_);
      if (at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
  }
  // Everything read so far.
  const std::string& Seen() const { return seen_; }
  std::string SinceLastMatch() const { return seen_.substr(from_); }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd entry = {fd_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen_.append(buffer, n);
    return true;
  }

  int fd_;
  std::string seen_;
  size_t from_ = 0;
};

// A scripted client left running ("listen"), its standard output on a pipe.
class RunningClient {
 public:
  explicit RunningClient(const std::vector<std::string>& argv) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ChildLaunch launch;
    launch.argv = argv;
    launch.env = ChildEnvironment({"LC_", "LANG"}, kLocale);
    launch.stdout_fd = fds[1];
    pid_ = SpawnChild(launch);
    close(fds[1]);
    out_ = fds[0];
    reader_ = std::make_unique<StreamReader>(out_);
  }
  ~RunningClient() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      WaitForChildExit(pid_, kBound);
    }
    close(out_);
  }
  StreamReader& Out() { return *reader_; }
  // Its exit code, once it has ended within the bound.
  std::optional<int> Exit(int signal = 0) {
    if (signal != 0) kill(pid_, signal);
    status_ = WaitForChildExit(pid_, kBound);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::unique_ptr<StreamReader> reader_;
  std::optional<int> status_;
};

class ClientEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateDatabase::Instance().Running());
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->WaitUntilListening());
  }
  int Port() const { return server_->Port(); }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ClientEndToEndTest, ScriptedCommandsLogInListAddAndDelete) {
  const Member ann = AddMember("sa1");
  const Member bob = AddMember("sb1");
  Member wrong = ann;
  wrong.passwordFile = PrivateDatabase::Instance().Dir() + "/wrong.password";
  std::ofstream(wrong.passwordFile) << "not-the-password\n";
  struct Step {
    const char* name;
    const Member& member;
    std::vector<std::string> command;
    int exit;
    std::string outHolds;
    std::string errHolds;
  } steps[] = {
      {"empty list", ann, {"friends"}, 0, "no friends on your list", ""},
      {"add a member", ann, {"add", "sb1"}, 0, "sb1 added", ""},
      {"add no member", ann, {"add", "zz9"}, 1, "", "zz9 not added"},
      {"add oneself", ann, {"add", "sa1"}, 1, "", "sa1 not added: you cannot be your own friend"},
      {"list as json",
       ann,
       {"--json", "friends"},
       0,
       "{\"type\":\"friend\",\"id\":\"sb1\",\"online\":false,\"group\":\"\"}\n",
       ""},
      {"delete the friend", ann, {"delete", "sb1"}, 0, "sb1 is not on your list", ""},
      {"delete no member", ann, {"delete", "zz9"}, 1, "", "zz9 not deleted"},
      {"empty again", ann, {"friends"}, 0, "no friends on your list", ""},
      {"wrong password",
       wrong,
       {"friends"},
       1,
       "",
       "log-in refused: wrong id or password, or too many failed log-ins from this address; "
       "tries left before the server stops listening to this connection: 1\n"},
      {"text too long",
       ann,
       {"say", "sb1", std::string(65, 't')},
       2,
       "",
       "65 bytes on the wire; at most 64"},
      {"id too long", bob, {"add", std::string(17, 'i')}, 2, "", "at most 16"},
      {"refusal as json",
       ann,
       {"--json", "add", "zz9"},
       1,
       "{\"type\":\"error\",\"kind\":\"refused\",\"message\":\"zz9 not added",
       ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> command = step.command;
    std::vector<std::string> options;
    if (command[0] == "--json") {
      options.push_back("--json");
      command.erase(command.begin());
    }
    std::vector<std::string> argv = ClientArgs(Port(), step.member, command);
    argv.insert(argv.begin() + 1, options.begin(), options.end());
    const CommandResult result = RunCommand(argv, "", kLocale, kBound);
    EXPECT_EQ(result.exit_status, step.exit) << result.Describe();
    EXPECT_NE(result.out.find(step.outHolds), std::string::npos) << result.Describe();
    EXPECT_NE(result.err.find(step.errHolds), std::string::npos) << result.Describe();
    EXPECT_EQ(result.err.find(step.member.password), std::string::npos) << "password shown";
  }
}

TEST_F(ClientEndToEndTest, AServerThatIsNotThereIsAConnectionError) {
  const Member ann = AddMember("sa2");
  const CommandResult result =
      RunCommand(ClientArgs(ServerProcess::FreePort(), ann, {"friends"}), "", kLocale, kBound);
  EXPECT_EQ(result.exit_status, 2) << result.Describe();
  EXPECT_NE(result.err.find("cannot reach the server at 127.0.0.1"), std::string::npos)
      << result.Describe();
}

TEST_F(ClientEndToEndTest, HangulCrossesTheWireAsCp949AndArrivesAsUtf8) {
  const Member ann = AddMember("ca1");
  const Member bob = AddMember("cb1");
  const Member cid = AddMember("cc1");
  const std::string text = "안녕하세요, 세계!";

  std::vector<std::string> listenArgs = ClientArgs(Port(), bob, {"listen"});
  listenArgs.insert(listenArgs.begin() + 1, "--json");
  RunningClient listener(listenArgs);
  ASSERT_TRUE(listener.Out().WaitFor("{\"type\":\"listening\",\"id\":\"cb1\"}\n"))
      << listener.Out().Seen();
  // A raw protocol client sees the bytes on the wire.
  TestClient raw(Port());
  ASSERT_EQ(raw.Login(cid.id, cid.password), std::optional<uint32_t>(RES_AUTH_OK));

  std::vector<std::string> sayArgs = ClientArgs(Port(), ann, {"say", "cb1,cc1,zz9", text});
  sayArgs.insert(sayArgs.begin() + 1, "--json");
  const CommandResult said = RunCommand(sayArgs, "", kLocale, kBound);
  EXPECT_EQ(said.exit_status, 1) << "zz9 is not reached; " << said.Describe();
  EXPECT_EQ(said.out, "{\"type\":\"say\",\"reached\":[\"cb1\",\"cc1\"],\"unreached\":[\"zz9\"]}\n")
      << said.Describe();

  EXPECT_TRUE(
      listener.Out().WaitFor("{\"type\":\"talk\",\"from\":\"ca1\",\"text\":\"" + text + "\"}\n"))
      << listener.Out().Seen();
  const std::optional<Message> talk = raw.Read();
  ASSERT_TRUE(talk);
  EXPECT_EQ(CommandName(talk->GetCommand()), "MSG_TALK");
  EXPECT_EQ(Field(*talk, 0), "ca1");
  EXPECT_EQ(Hex(Field(*talk, 2)), Hex("\xBE\xC8\xB3\xE7\xC7\xCF\xBC\xBC\xBF\xE4, "
                                      "\xBC\xBC\xB0\xE8!"));
  EXPECT_EQ(listener.Exit(SIGTERM), std::optional<int>(0)) << "a stop signal ends it cleanly";
}

#ifdef TAV_ADMIN_PATH
// An operator on a UTF-8 terminal adds a member with a Korean id; the member
// logs in with the client's default encoding, lists a friend list longer
// than one reply, and is reached by its whole id.
TEST_F(ClientEndToEndTest, AKoreanIdFromTavAdminLogsInThroughTheClient) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  const std::string kim = "김철수";  // CP949 B1E8 C3B6 BCF6
  Member member{kim, "pw-kim-s3cret", db.Dir() + "/kim.password"};
  std::ofstream(member.passwordFile) << member.password << "\n";
  const CommandResult added =
      RunCommand({TAV_ADMIN_PATH, "--config", db.AdminConfig(), "add-member", kim},
                 member.password + "\n", kLocale, kBound);
  ASSERT_EQ(added.exit_status, 0) << added.Describe();
  EXPECT_EQ(added.out, "added member " + kim + "\n");

  // Nine friends, more than two replies hold, each added by tav-admin.
  std::vector<std::string> expected;
  for (int i = 1; i <= 9; ++i) {
    const std::string fid = "k" + std::to_string(i) + std::string(static_cast<size_t>(i % 5), 'x');
    AddMember(fid);
    const CommandResult friendAdded =
        RunCommand({TAV_ADMIN_PATH, "--config", db.AdminConfig(), "add-friend", kim, fid, "그룹"},
                   "", kLocale, kBound);
    ASSERT_EQ(friendAdded.exit_status, 0) << friendAdded.Describe();
    expected.push_back("{\"type\":\"friend\",\"id\":\"" + fid +
                       "\",\"online\":false,\"group\":\"그룹\"}\n");
  }
  std::vector<std::string> argv = ClientArgs(Port(), member, {"friends"});
  argv.insert(argv.begin() + 1, "--json");
  const CommandResult listed = RunCommand(argv, "", kLocale, kBound);
  EXPECT_EQ(listed.exit_status, 0) << listed.Describe();
  std::string all;
  for (const std::string& line : expected) all += line;
  EXPECT_EQ(listed.out, all) << "every friend once, in order";

  // The whole id reaches it; a member whose id starts the same is not it.
  std::vector<std::string> listenArgs = ClientArgs(Port(), member, {"listen"});
  listenArgs.insert(listenArgs.begin() + 1, "--json");
  RunningClient listener(listenArgs);
  ASSERT_TRUE(listener.Out().WaitFor("{\"type\":\"listening\",\"id\":\"" + kim + "\"}\n"))
      << listener.Out().Seen();
  const Member friendOne = AddMember("kq");
  std::vector<std::string> sayArgs = ClientArgs(Port(), friendOne, {"say", kim + ",김철", "안녕"});
  sayArgs.insert(sayArgs.begin() + 1, "--json");
  const CommandResult said = RunCommand(sayArgs, "", kLocale, kBound);
  EXPECT_EQ(said.out, "{\"type\":\"say\",\"reached\":[\"" + kim + "\"],\"unreached\":[\"김철\"]}\n")
      << said.Describe();
  EXPECT_TRUE(listener.Out().WaitFor("{\"type\":\"talk\",\"from\":\"kq\",\"text\":\"안녕\"}\n"))
      << listener.Out().Seen();
  EXPECT_EQ(listener.Exit(SIGTERM), std::optional<int>(0));
}
#endif

// A member on the TLS port hears a member on the plain port, every line of
// a burst: lines decrypted together must not wait inside the TLS session
// for more bytes on the socket.
TEST_F(ClientEndToEndTest, ATlsListenerHearsAPlainSayerLineByLine) {
  TestCertificates certs;
  ASSERT_TRUE(certs.Ready());
  const TestCertificates::Pair served = certs.Issue("localhost", "localhost");
  ServerOptions options;
  const int tlsPort = ServerProcess::FreePort();
  options.env = {"TAV_TLS_PORT=" + std::to_string(tlsPort),
                 "TAV_TLS_CERTIFICATE=" + served.certificate, "TAV_TLS_KEY=" + served.key};
  server_ = std::make_unique<ServerProcess>(options);
  ASSERT_TRUE(server_->WaitUntilListening());
  const Member ann = AddMember("ta1");
  const Member bob = AddMember("tb1");

  std::vector<std::string> listenArgs = ClientArgs(tlsPort, bob, {"listen"});
  listenArgs[4] = "localhost";  // --host: the name the certificate holds
  listenArgs.insert(listenArgs.begin() + 1, {"--json", "--tls", "--ca", certs.AuthorityFile()});
  RunningClient listener(listenArgs);
  ASSERT_TRUE(listener.Out().WaitFor("{\"type\":\"listening\",\"id\":\"tb1\"}\n"))
      << listener.Out().Seen();

  TestClient raw(Port());
  ASSERT_EQ(raw.Login(ann.id, ann.password), std::optional<uint32_t>(RES_AUTH_OK));
  // One request at a time (the plain port takes each block it receives as
  // one), each answered before the next: the talk messages go out to the
  // TLS side as fast as the server makes them.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(raw.Send(MakeRequest(REQ_CHAT, i, {"tb1", "\x01", "line " + std::to_string(i)})));
    const std::optional<Message> echo = raw.Read();
    ASSERT_TRUE(echo);
    ASSERT_EQ(CommandName(echo->GetCommand()), "RES_ECHO");
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(listener.Out().WaitFor("{\"type\":\"talk\",\"from\":\"ta1\",\"text\":\"line " +
                                       std::to_string(i) + "\"}\n"))
        << listener.Out().Seen();
  }
  EXPECT_EQ(listener.Exit(SIGTERM), std::optional<int>(0));
}

TEST_F(ClientEndToEndTest, ListeningEndsWithAConnectionErrorWhenTheServerGoes) {
  const Member bob = AddMember("lb1");
  RunningClient listener(ClientArgs(Port(), bob, {"--json", "listen"}));
  ASSERT_TRUE(listener.Out().WaitFor("\"type\":\"listening\"")) << listener.Out().Seen();
  ASSERT_TRUE(server_->Stop());
  EXPECT_TRUE(listener.Out().WaitFor("\"kind\":\"connection\"")) << listener.Out().Seen();
  EXPECT_EQ(listener.Exit(), std::optional<int>(2));
}

// tav-client on the slave side of a pseudo-terminal; the test types on the
// master side and reads what the terminal shows.
class Terminal {
 public:
  explicit Terminal(int port, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {TAV_CLIENT_PATH, "--host", "127.0.0.1", "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> env = ChildEnvironment({"LC_", "LANG", "TERM"}, kLocale);
    env.push_back("TERM=xterm");
    env.push_back("INPUTRC=/dev/null");
    // Everything the child needs is built before the fork.
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 200;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    reader_ = std::make_unique<StreamReader>(master_);
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      WaitForChildExit(pid_, kBound);
    }
    close(master_);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  StreamReader& Screen() { return *reader_; }
  std::optional<int> Exit() {
    const std::optional<int> status = WaitForChildExit(pid_, kBound);
    exited_ = status.has_value();
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::unique_ptr<StreamReader> reader_;
};

TEST_F(ClientEndToEndTest, InteractiveModeLogsInSaysAndShowsLinesAsTheyArrive) {
  const Member ann = AddMember("ia1");
  const Member bob = AddMember("ib1");
  Terminal terminal(Port());
  StreamReader& screen = terminal.Screen();
  ASSERT_TRUE(screen.WaitFor("type help")) << screen.Seen();
  ASSERT_TRUE(screen.WaitFor("tav> ")) << screen.Seen();

  terminal.Type("friends\r");
  EXPECT_TRUE(screen.WaitFor("not logged in")) << screen.Seen();

  terminal.Type("login ia1\r");
  ASSERT_TRUE(screen.WaitFor("password: ")) << screen.Seen();
  terminal.Type(ann.password + "\r");
  ASSERT_TRUE(screen.WaitFor("logged in as ia1")) << screen.Seen();
  EXPECT_EQ(screen.Seen().find(ann.password), std::string::npos) << "the password was echoed";
  ASSERT_TRUE(screen.WaitFor("tav ia1> ")) << screen.Seen();

  // The member logged in elsewhere gets the line said here.
  TestClient other(Port());
  ASSERT_EQ(other.Login(bob.id, bob.password), std::optional<uint32_t>(RES_AUTH_OK));
  // A blank after a comma and a repeated recipient: one line goes to ib1.
  terminal.Type("say ib1, zz9,ib1 안녕 bob\r");
  EXPECT_TRUE(screen.WaitFor("delivered to ib1")) << screen.Seen();
  EXPECT_TRUE(screen.WaitFor("not reached (not logged in): zz9")) << screen.Seen();
  const std::optional<Message> talk = other.Read();
  ASSERT_TRUE(talk);
  EXPECT_EQ(Hex(Field(*talk, 2)), Hex("\xBE\xC8\xB3\xE7 bob"));

  // A line that arrives while the member is half-way through typing is shown
  // at once, and the half-typed line is drawn again below it.
  ASSERT_TRUE(screen.WaitFor("tav ia1> ")) << screen.Seen();
  terminal.Type("say ib1 half");
  ASSERT_TRUE(screen.WaitFor("half")) << screen.Seen();
  Message reply = MakeRequest(REQ_CHAT, 3, {"ia1", std::string(1, '\0'), "\xC0\xDF \xC0\xDA"});
  ASSERT_TRUE(other.Send(reply));
  EXPECT_TRUE(screen.WaitFor("ib1: 잘 자")) << screen.Seen();
  EXPECT_TRUE(screen.WaitFor("say ib1 half")) << screen.Seen();
  const std::optional<Message> echo = other.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(CommandName(echo->GetCommand()), "RES_ECHO");

  terminal.Type(" done\r");
  const std::optional<Message> finished = other.Read();
  ASSERT_TRUE(finished);
  EXPECT_EQ(Field(*finished, 2), "half done");

  terminal.Type("quit\r");
  EXPECT_EQ(terminal.Exit(), std::optional<int>(0));
}

// Friends coming and going: listen prints them (as objects with --json), and
// the interactive mode above the prompt.
TEST_F(ClientEndToEndTest, FriendsComingAndGoingAreShownInListenAndTheTerminal) {
  const Member ann = AddMember("pa1");
  const Member bob = AddMember("pb1");
  const Member cat = AddMember("pc1");
  ASSERT_TRUE(PrivateDatabase::Instance().Sql(
      "INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES ('pa1','pb1',NULL), "
      "('pc1','pb1',NULL);"));
  RunningClient listener(ClientArgs(Port(), ann, {"--json", "listen"}));
  ASSERT_TRUE(listener.Out().WaitFor("\"type\":\"listening\"")) << listener.Out().Seen();

  Terminal terminal(Port(), {"--id", cat.id, "--password-file", cat.passwordFile});
  StreamReader& screen = terminal.Screen();
  ASSERT_TRUE(screen.WaitFor("tav pc1> ")) << screen.Seen();

  {
    TestClient friendClient(Port());
    ASSERT_EQ(friendClient.Login(bob.id, bob.password), std::optional<uint32_t>(RES_AUTH_OK));
    EXPECT_TRUE(listener.Out().WaitFor("{\"type\":\"presence\",\"id\":\"pb1\",\"online\":true}\n"))
        << listener.Out().Seen();
    EXPECT_TRUE(screen.WaitFor("pb1 is online")) << screen.Seen();
    terminal.Type("friends\r");
    EXPECT_TRUE(screen.WaitFor("online")) << screen.Seen();
  }
  EXPECT_TRUE(listener.Out().WaitFor("{\"type\":\"presence\",\"id\":\"pb1\",\"online\":false}\n"))
      << listener.Out().Seen();
  EXPECT_TRUE(screen.WaitFor("pb1 went away")) << screen.Seen();
  EXPECT_EQ(listener.Exit(SIGTERM), std::optional<int>(0));
  terminal.Type("quit\r");
  EXPECT_EQ(terminal.Exit(), std::optional<int>(0));
}

TEST_F(ClientEndToEndTest, FailedLogInsCountDownAndTheLastOneEndsTheConnection) {
  const Member ann = AddMember("ta1");
  // A long time-out: the last try must not wait for an answer that never comes.
  Terminal terminal(Port(), {"--timeout", "60"});
  StreamReader& screen = terminal.Screen();
  ASSERT_TRUE(screen.WaitFor("tav> ")) << screen.Seen();
  const struct {
    const char* password;
    const char* shows;
  } tries[] = {
      {"wrong-1",
       "too many failed log-ins from this address; tries left before the server stops "
       "listening to this connection: 1\r\n"},
      {"wrong-2",
       "too many failed log-ins from this address; that was the last try on this "
       "connection, which is now closed (reconnect to start over)"},
  };
  for (const auto& attempt : tries) {
    SCOPED_TRACE(attempt.password);
    terminal.Type("login ta1\r");
    ASSERT_TRUE(screen.WaitFor("password: ")) << screen.Seen();
    terminal.Type(std::string(attempt.password) + "\r");
    EXPECT_TRUE(screen.WaitFor(attempt.shows)) << screen.Seen();
  }
  EXPECT_TRUE(screen.WaitFor("tav (not connected)> ")) << screen.Seen();
  terminal.Type("login ta1\r");
  EXPECT_TRUE(screen.WaitFor("not connected to the server: type reconnect")) << screen.Seen();

  terminal.Type("reconnect\r");
  ASSERT_TRUE(screen.WaitFor("connected to 127.0.0.1")) << screen.Seen();
  terminal.Type("login ta1\r");
  ASSERT_TRUE(screen.WaitFor("password: ")) << screen.Seen();
  terminal.Type(ann.password + "\r");
  EXPECT_TRUE(screen.WaitFor("logged in as ta1")) << screen.Seen();
  // Ctrl-D leaves only on an empty line at the prompt, so wait for it.
  ASSERT_TRUE(screen.WaitFor("tav ta1> ")) << screen.Seen();
  terminal.Type("\x04");
  EXPECT_EQ(terminal.Exit(), std::optional<int>(0)) << "Ctrl-D leaves";
}

// reconnect logs the member in again on the new connection: from the
// password file it started with, or by asking for the password again.
TEST_F(ClientEndToEndTest, ReconnectLogsInAgain) {
  const Member ann = AddMember("rc1");
  const Member bob = AddMember("rc2");
  ASSERT_TRUE(
      PrivateDatabase::Instance().Sql("delete from tavu_flist where id = 'rc1';"
                                      "insert into tavu_flist values ('rc1', 'rc2', NULL)"));
  const struct {
    const char* name;
    bool fromFile;
  } cases[] = {{"started with --id and --password-file", true}, {"logged in by typing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options;
    if (c.fromFile) options = {"--id", ann.id, "--password-file", ann.passwordFile};
    Terminal terminal(Port(), options);
    StreamReader& screen = terminal.Screen();
    if (!c.fromFile) {
      ASSERT_TRUE(screen.WaitFor("tav> ")) << screen.Seen();
      terminal.Type("login rc1\r");
      ASSERT_TRUE(screen.WaitFor("password: ")) << screen.Seen();
      terminal.Type(ann.password + "\r");
    }
    ASSERT_TRUE(screen.WaitFor("logged in as rc1")) << screen.Seen();
    ASSERT_TRUE(screen.WaitFor("tav rc1> ")) << screen.Seen();
    terminal.Type("reconnect\r");
    ASSERT_TRUE(screen.WaitFor("connected to 127.0.0.1")) << screen.Seen();
    if (!c.fromFile) {
      ASSERT_TRUE(screen.WaitFor("password: ")) << screen.Seen();
      terminal.Type(ann.password + "\r");
    }
    ASSERT_TRUE(screen.WaitFor("logged in as rc1")) << screen.Seen();
    ASSERT_TRUE(screen.WaitFor("tav rc1> ")) << screen.Seen();
    // The new connection serves the member: the server answers the list.
    terminal.Type("friends\r");
    EXPECT_TRUE(screen.WaitFor("rc2")) << screen.Seen();
    ASSERT_TRUE(screen.WaitFor("tav rc1> ")) << screen.Seen();
    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Exit(), std::optional<int>(0));
  }
}

// A scripted "say" takes a blank after a comma, and a recipient named twice
// gets the line once.
TEST_F(ClientEndToEndTest, RecipientListsTakeBlanksAndRepeats) {
  const Member ann = AddMember("sl1");
  const Member bob = AddMember("sl2");
  TestClient other(Port());
  ASSERT_EQ(other.Login(bob.id, bob.password), std::optional<uint32_t>(RES_AUTH_OK));
  const struct {
    std::vector<std::string> words;  // after "say"
    std::string text;
  } cases[] = {
      {{"sl2, sl2", "first"}, "first"},
      {{"sl2,", "sl2", "second", "line"}, "second line"},
      {{" sl2 ,sl2,", "sl2", "third"}, "third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> command = {"say"};
    command.insert(command.end(), c.words.begin(), c.words.end());
    const CommandResult result = RunCommand(ClientArgs(Port(), ann, command), "", kLocale, kBound);
    EXPECT_EQ(result.exit_status, 0) << result.Describe();
    // Read in order: a second copy of one line would come before the next.
    const std::optional<Message> talk = other.Read();
    ASSERT_TRUE(talk);
    EXPECT_EQ(Field(*talk, 2), c.text);
  }
  EXPECT_TRUE(other.ExpectSilence(200));
}

// A request met by silence names both reasons the server has for it: a
// full server serves a client it has no seat for with nothing, and so does
// a server whose database is down.
TEST_F(ClientEndToEndTest, SilenceNamesAFullServerAndADatabaseDown) {
  PrivateDatabase& db = PrivateDatabase::Instance();
  const Member ann = AddMember("da1");
  const std::string why =
      "no answer from the server within 1 s (the server may be full, or its database may be down)";
  // A full server may also close the connection at once, before the client
  // has waited: that says so too.
  const std::string closedWhenFull =
      "the server closed the connection before answering (full, or limiting this address)";
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "a full server" : "the database down");
    std::vector<TestClient> seats;
    if (full) {
      // Every seat a logged-in member's.
      for (int i = 0; i < 10; ++i) {
        const Member seated = AddMember("fs" + std::to_string(i));
        seats.emplace_back(Port());
        ASSERT_EQ(seats.back().Login(seated.id, seated.password),
                  std::optional<uint32_t>(RES_AUTH_OK));
      }
      ASSERT_TRUE(server_->WaitForOutput(lines::kSessCount + std::string("10")));
    } else {
      ASSERT_TRUE(db.Stop());
    }
    std::vector<std::string> argv = ClientArgs(Port(), ann, {"friends"});
    argv.insert(argv.begin() + 1, {"--timeout", "1"});
    const CommandResult result = RunCommand(argv, "", kLocale, kBound);
    if (!full) {
      ASSERT_TRUE(db.Start());
    }
    EXPECT_EQ(result.exit_status, 2) << result.Describe();
    const bool named = result.err.find(why) != std::string::npos ||
                       (full && result.err.find(closedWhenFull) != std::string::npos);
    EXPECT_TRUE(named) << result.Describe();
  }
}

// Lines kept for members who are away, with a server that keeps them:
// say tells who a line was kept for, listen prints the member's kept lines
// with their times (as objects under --json), and the terminal shows them
// after its log-in.
TEST_F(ClientEndToEndTest, KeptLinesAreNamedBySayAndShownAfterTheLogIn) {
  ServerOptions options;
  options.env = {"TAV_OFFLINE_LINES=10"};
  ServerProcess keeping(options);
  ASSERT_TRUE(keeping.WaitUntilListening());
  const int port = keeping.Port();
  const Member ann = AddMember("ka1");
  const Member bob = AddMember("kb1");
  const Member cat = AddMember("kc1");
  ASSERT_TRUE(PrivateDatabase::Instance().Sql("DELETE FROM tavu_kept;"));

  CommandResult said =
      RunCommand(ClientArgs(port, ann, {"say", "kb1,zz9", "hello"}), "", kLocale, kBound);
  EXPECT_EQ(said.exit_status, 1) << said.Describe();
  EXPECT_EQ(said.err, "not reached (not logged in): zz9\nkept for kb1 (away)\n") << said.Describe();
  std::vector<std::string> args = ClientArgs(port, ann, {"say", "kb1,kc1", "hello again"});
  args.insert(args.begin() + 1, "--json");
  said = RunCommand(args, "", kLocale, kBound);
  EXPECT_EQ(said.exit_status, 1) << said.Describe();
  EXPECT_EQ(said.out,
            "{\"type\":\"say\",\"reached\":[],\"unreached\":[\"kb1\",\"kc1\"],\"kept\":[\"kb1\","
            "\"kc1\"]}\n")
      << said.Describe();

  // A scripted say took none of its member's own kept lines.
  ASSERT_TRUE(RunCommand(ClientArgs(port, cat, {"say", "ka1", "for ann"}), "", kLocale, kBound)
                  .exit_status == 1);
  said = RunCommand(ClientArgs(port, ann, {"say", "kc1", "to cat"}), "", kLocale, kBound);
  EXPECT_EQ(said.err, "kept for kc1 (away)\n") << said.Describe();

  args = ClientArgs(port, bob, {"listen"});
  args.insert(args.begin() + 1, "--json");
  RunningClient listener(args);
  ASSERT_TRUE(listener.Out().WaitFor("{\"type\":\"listening\",\"id\":\"kb1\"}\n"))
      << listener.Out().Seen();
  for (const char* text : {"hello", "hello again"})
    EXPECT_TRUE(listener.Out().WaitFor(
        std::string("{\"type\":\"kept\",\"from\":\"ka1\",\"text\":\"") + text + "\",\"sent\":\"20"))
        << listener.Out().Seen();
  EXPECT_EQ(listener.Exit(SIGTERM), std::optional<int>(0));
  const std::string seen = listener.Out().Seen();
  EXPECT_LT(seen.find("\"text\":\"hello\""), seen.find("\"text\":\"hello again\""))
      << "oldest first: " << seen;

  Terminal terminal(port, {"--id", cat.id, "--password-file", cat.passwordFile});
  StreamReader& screen = terminal.Screen();
  EXPECT_TRUE(screen.WaitFor("ka1: hello again")) << screen.Seen();
  EXPECT_TRUE(screen.WaitFor("[kept, sent 20")) << screen.Seen();
  EXPECT_TRUE(screen.WaitFor("ka1: to cat")) << screen.Seen();
  terminal.Type("quit\r");
  EXPECT_EQ(terminal.Exit(), std::optional<int>(0));
  // ann's own line waits for her still.
  EXPECT_EQ(PrivateDatabase::Instance().Sql("SELECT text FROM tavu_kept;"),
            std::optional<std::string>("for ann\n"));
}

}  // namespace
