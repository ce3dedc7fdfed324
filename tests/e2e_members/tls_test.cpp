// The TLS port end to end: a TLS member and a plain member on one server,
// handshakes that never finish, the client's checks of the certificate,
// a certificate reloaded on SIGHUP, and the start-up checks of the settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_members/members_support.h"
#include "tests/harness/test_certificates.h"

namespace {

const std::string kTlsPassword = "tls-pw";
const std::string kPlainPassword = "pln-pw";
constexpr auto kHandshakeLimit = std::chrono::seconds(5);  // the server's deadline

// The Threads: line of /proc/<pid>/status, or -1.
int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Copies a certificate and key to the fixed paths the server is given, as a
// renewal does.
void Install(const TestCertificates::Pair& from, const TestCertificates::Pair& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from.certificate, to.certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(from.key, to.key, fs::copy_options::overwrite_existing);
  chmod(to.key.c_str(), 0600);
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    ASSERT_TRUE(db.AddMember("tls", kTlsPassword));
    ASSERT_TRUE(db.AddMember("pln", kPlainPassword));
    ASSERT_TRUE(db.AddMember("nw2", kPlainPassword));
    ASSERT_TRUE(
        db.Sql("INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES "
               "('tls', 'pln', NULL), ('pln', 'tls', NULL);"));
  }

  void SetUp() override {
    ASSERT_TRUE(certs_.Ready());
    localhost_ = certs_.Issue("localhost", "localhost");
    ASSERT_FALSE(localhost_.certificate.empty());
    served_ = {certs_.Folder() + "/served.pem", certs_.Folder() + "/served.key"};
    Install(localhost_, served_);
  }

  // A server with the TLS port on served_; the plain port as always. With
  // strangerLimits, the per-address limits are on (at their defaults).
  std::unique_ptr<ServerProcess> StartServer(bool strangerLimits = false) {
    tlsPort_ = ServerProcess::FreePort();
    ServerOptions options;
    options.stranger_limits = strangerLimits;
    options.env = {"TAV_TLS_PORT=" + std::to_string(tlsPort_),
                   "TAV_TLS_CERTIFICATE=" + served_.certificate, "TAV_TLS_KEY=" + served_.key};
    auto server = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(server->WaitUntilListening());
    return server;
  }

  TestClient TlsLoggedIn(const std::string& id, const std::string& password,
                         const std::string& host = "localhost") {
    TestClient client;
    EXPECT_TRUE(client.ConnectTls(tlsPort_, certs_.AuthorityFile(), host));
    std::optional<uint32_t> reply = client.Login(id, password);
    EXPECT_TRUE(reply && *reply == RES_AUTH_OK)
        << "TLS log-in as " << id << ": " << (reply ? CommandName(*reply) : "no reply");
    return client;
  }

  TestCertificates certs_;
  TestCertificates::Pair localhost_;
  TestCertificates::Pair served_;  // the files the server reads
  int tlsPort_ = 0;
};

TEST_F(TlsTest, TlsMemberAndPlainMemberSeeAndTalkToEachOther) {
  auto server = StartServer();
  TestClient tls = TlsLoggedIn("tls", kTlsPassword);
  TestClient plain = LoggedIn(server->Port(), "pln", kPlainPassword);

  // Each sees the other online, whichever port it came by.
  auto tlsFriends = FriendList(tls, 3);
  ASSERT_TRUE(tlsFriends);
  EXPECT_EQ(*tlsFriends, (std::vector<std::string>{"\x06", "pln", ""}));
  auto plainFriends = FriendList(plain, 4);
  ASSERT_TRUE(plainFriends);
  EXPECT_EQ(*plainFriends, (std::vector<std::string>{"\x06", "tls", ""}));

  ASSERT_TRUE(tls.Send(MakeRequest(REQ_CHAT, 5, {"pln", "\x01", "over tls"})));
  EXPECT_TRUE(ExpectMessage(tls, RES_ECHO, 5, {"over tls"}));
  EXPECT_TRUE(ExpectMessage(plain, MSG_TALK, 1, {"tls", "\x05", "over tls"}));
  ASSERT_TRUE(plain.Send(MakeRequest(REQ_CHAT, 6, {"tls", "\x02", "in clear"})));
  EXPECT_TRUE(ExpectMessage(plain, RES_ECHO, 6, {"in clear"}));
  EXPECT_TRUE(ExpectMessage(tls, MSG_TALK, 2, {"pln", "\x06", "in clear"}));

  // A burst both ways through the pump keeps every line, in order.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tls.Send(MakeRequest(REQ_CHAT, i, {"pln", "\x01", "n" + std::to_string(i)})));
    ASSERT_TRUE(ExpectMessage(tls, RES_ECHO, i, {"n" + std::to_string(i)}));
  }
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(ExpectMessage(plain, MSG_TALK, 1,
                              {"tls", std::string(1, char(i)), "n" + std::to_string(i)}));

  // A TLS member that leaves is logged out like any other.
  const size_t before = server->OutputSize();
  ASSERT_TRUE(tls.ShutdownWrite());
  EXPECT_TRUE(server->WaitForOutput("Connection Closed\n", before));
  plainFriends = FriendList(plain, 7);
  ASSERT_TRUE(plainFriends);
  EXPECT_EQ(*plainFriends, (std::vector<std::string>{"\x04", "tls", ""}));
  EXPECT_TRUE(ExpectNothingWaiting(plain));
}

TEST_F(TlsTest, UnfinishedHandshakesHoldNoSeatAndAreLoggedSparingly) {
  auto server = StartServer();
  const size_t before = server->OutputSize();
  TestClient silent;
  ASSERT_TRUE(silent.Connect(tlsPort_));
  // Three that speak the plain protocol to the TLS port, at once: three
  // failures from one address in well under a second, one line.
  std::vector<TestClient> garbled(3);
  for (TestClient& g : garbled) {
    ASSERT_TRUE(g.Connect(tlsPort_));
    ASSERT_TRUE(g.Send(MakeRequest(REQ_AUTH, 0, {"tls", kTlsPassword})));
  }
  for (TestClient& g : garbled) EXPECT_TRUE(g.WaitForClose());
  EXPECT_TRUE(server->WaitForErrors("TLS handshake from 127.0.0.1 failed: "));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitForClose(kHandshakeLimit + std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - start + std::chrono::milliseconds(500),
            kHandshakeLimit - std::chrono::seconds(1))
      << "the silent handshake was dropped before its time";
  EXPECT_TRUE(server->WaitForErrors("no complete handshake in time"));

  // None of them reached the connection machinery: no seat, no thread.
  EXPECT_EQ(server->CountInOutput("connected\n", before), 0u) << server->OutputSince(before);
  const std::string errors = server->Errors();
  size_t lines = 0;
  for (size_t at = errors.find("TLS handshake from"); at != std::string::npos;
       at = errors.find("TLS handshake from", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << "one line for the three garbled ones, one for the silent one:\n"
                       << errors;
  // The port still serves.
  TestClient after = TlsLoggedIn("tls", kTlsPassword);
  EXPECT_TRUE(ExpectNothingWaiting(after));
}

// Handshakes hold a thread each until their deadline: one address gets as
// many at once as it may hold connections not logged in (4). Further ones
// wait, with no thread, for one of those to end, and are then served: a TLS
// member behind the busy address gets in, never refused.
TEST_F(TlsTest, HandshakesOverThePerAddressLimitWaitTheirTurn) {
  auto server = StartServer(true);
  std::vector<TestClient> silent(4);
  for (TestClient& s : silent) ASSERT_TRUE(s.Connect(tlsPort_, true));
  TestClient fifth;
  ASSERT_TRUE(fifth.Connect(tlsPort_, true));
  EXPECT_FALSE(fifth.WaitForClose(std::chrono::milliseconds(500)))
      << "the fifth handshake from one address waits rather than being closed";
  std::optional<uint32_t> reply;
  std::thread member([&] {
    TestClient client;
    if (client.ConnectTls(tlsPort_, certs_.AuthorityFile()))
      reply = client.Login("tls", kTlsPassword);
  });
  // The four give up: their places go to the fifth and the member, in turn.
  for (TestClient& s : silent) s.Close();
  member.join();
  EXPECT_EQ(reply, std::optional<uint32_t>(RES_AUTH_OK)) << server->Errors();
  EXPECT_EQ(server->Errors().find("too many handshakes"), std::string::npos) << server->Errors();
  // The fifth, silent too, is closed at its own handshake deadline.
  EXPECT_TRUE(fifth.WaitForClose(kHandshakeLimit + std::chrono::seconds(10)));
}

// Idle connections from a hundred addresses, three each, against a bound of
// 40 handshakes in all: at most 40 pump threads at any time, the others
// waiting with no thread, none refused.
TEST_F(TlsTest, HandshakesInAllAreBoundedAcrossAddresses) {
  constexpr int kBound = 40, kAddresses = 100, kEach = 3;
  tlsPort_ = ServerProcess::FreePort();
  ServerOptions options;
  options.stranger_limits = true;
  options.env = {"TAV_TLS_PORT=" + std::to_string(tlsPort_),
                 "TAV_TLS_CERTIFICATE=" + served_.certificate, "TAV_TLS_KEY=" + served_.key,
                 "TAV_MAX_HANDSHAKES=" + std::to_string(kBound), "TAV_MAX_SESSIONS=1000"};
  ServerProcess server(options);
  ASSERT_TRUE(server.WaitUntilListening());
  const int before = ThreadCount(server.Pid());
  std::vector<TestClient> idle;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.1." + std::to_string(10 + a);
    for (int i = 0; i < kEach; ++i) {
      idle.emplace_back();
      ASSERT_TRUE(idle.back().Connect(tlsPort_, true, 0, from.c_str())) << from;
    }
  }
  // The bound fills; then, across the first handshakes' deadline (when the
  // waiting ones take their places), it is never passed.
  const auto filled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount(server.Pid()) < before + kBound && std::chrono::steady_clock::now() < filled)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int most = 0;
  const auto watched = std::chrono::steady_clock::now() + kHandshakeLimit + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < watched) {
    most = std::max(most, ThreadCount(server.Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("server threads: %d before, at most %d with %zu idle TLS connections\n", before, most,
              idle.size());
  EXPECT_GE(most, before + kBound) << "the bound was never reached";
  // A handshake gives its place up as its thread ends, so a few threads that
  // gave theirs up may still be on their way out while the next ones start
  // (on a loaded machine with a sanitized build, 20 of them were seen at
  // once): the bound plus as many again at most, still far below the one
  // thread per connection (300) that an unbounded port would make.
  constexpr int kEnding = kBound;
  EXPECT_LE(most, before + kBound + kEnding) << "threads past the handshake bound";
  EXPECT_EQ(server.Errors().find("too many handshakes"), std::string::npos) << server.Errors();
  EXPECT_TRUE(server.WaitForErrors("no complete handshake in time"));
}

TEST_F(TlsTest, ClientChecksTheCertificate) {
  auto server = StartServer();
  const TestCertificates::Pair elsewhere = certs_.IssueFromAnotherAuthority("elsewhere");
  ASSERT_FALSE(elsewhere.certificate.empty());
  const std::string otherAuthority = certs_.Folder() + "/elsewhere-ca.pem";
  const std::string passwordFile = certs_.Folder() + "/password";
  std::ofstream(passwordFile) << kTlsPassword << "\n";
  const std::string port = std::to_string(tlsPort_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the right authority and host", {"--ca", certs_.AuthorityFile()}, 0, ""},
      {"another authority",
       {"--ca", otherAuthority},
       2,
       "TLS: the server's certificate was refused: unable to get local issuer certificate "
       "(not signed by the authority in " +
           otherAuthority + ")"},
      {"the system's trust store", {}, 2, "not signed by an authority the system trusts"},
      {"a host name the certificate lacks",
       {"--ca", certs_.AuthorityFile(), "--host", "127.0.0.1"},
       2,
       "TLS: the server's certificate was refused: IP address mismatch (it is not for 127.0.0.1)"},
      {"an --ca file that is not there",
       {"--ca", certs_.Folder() + "/none.pem"},
       2,
       "TLS: cannot read --ca " + certs_.Folder() + "/none.pem: No such file or directory"},
      {"an --ca file that holds no certificate",
       {"--ca", passwordFile},
       2,
       "TLS: --ca " + passwordFile + " holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TAV_TLS_CLIENT_PATH, "--tls", "--port", port};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--id", "tls", "--password-file", passwordFile, "friends"});
    const CommandResult result = RunCommand(argv);
    EXPECT_EQ(result.exit_status, c.status) << result.Describe();
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.Describe();
    if (c.status == 0) {
      EXPECT_NE(result.out.find("pln"), std::string::npos) << result.Describe();
    }
  }

  // A server whose certificate names another host.
  const TestCertificates::Pair other = certs_.Issue("other", "other.example");
  Install(other, served_);
  ASSERT_TRUE(server->Signal(SIGHUP));
  ASSERT_TRUE(server->WaitForErrors("TLS certificate reloaded\n"));
  const CommandResult wrongName =
      RunCommand({TAV_TLS_CLIENT_PATH, "--tls", "--port", port, "--ca", certs_.AuthorityFile(),
                  "--id", "tls", "--password-file", passwordFile, "friends"});
  EXPECT_EQ(wrongName.exit_status, 2) << wrongName.Describe();
  EXPECT_NE(wrongName.err.find("TLS: the server's certificate was refused: hostname mismatch "
                               "(it is not for localhost)"),
            std::string::npos)
      << wrongName.Describe();
}

TEST_F(TlsTest, SighupServesTheNewCertificateAndKeepsOldConnections) {
  auto server = StartServer();
  TestClient old = TlsLoggedIn("tls", kTlsPassword);
  TestClient plain = LoggedIn(server->Port(), "pln", kPlainPassword);

  // Renewed for another name, so the served one can be told apart.
  const TestCertificates::Pair renewed = certs_.Issue("renewed", "renewed.example");
  Install(renewed, served_);
  ASSERT_TRUE(server->Signal(SIGHUP));
  ASSERT_TRUE(server->WaitForErrors("TLS certificate reloaded\n"));

  TestClient probe;
  EXPECT_FALSE(probe.ConnectTls(tlsPort_, certs_.AuthorityFile(), "localhost", false))
      << "still served the old certificate";
  TestClient fresh = TlsLoggedIn("nw2", kPlainPassword, "renewed.example");

  // The connection made before goes on, and reaches both.
  ASSERT_TRUE(old.Send(MakeRequest(REQ_CHAT, 1, {"pln", "\x03", "nw2", "\x04", "still here"})));
  EXPECT_TRUE(ExpectMessage(old, RES_ECHO, 1, {"still here"}));
  EXPECT_TRUE(ExpectMessage(plain, MSG_TALK, 3, {"tls", "\x01", "still here"}));
  EXPECT_TRUE(ExpectMessage(fresh, MSG_TALK, 4, {"tls", "\x01", "still here"}));

  // A renewal gone wrong keeps what is served.
  std::ofstream(served_.key, std::ios::trunc) << "not a key\n";
  ASSERT_TRUE(server->Signal(SIGHUP));
  ASSERT_TRUE(server->WaitForErrors("TLS certificate not reloaded, the old one stays: "));
  TestClient again = TlsLoggedIn("tls", kTlsPassword, "renewed.example");
  EXPECT_TRUE(ExpectNothingWaiting(again));
  EXPECT_EQ(server->Errors().find("not a key"), std::string::npos);
}

TEST_F(TlsTest, UnusableSettingsStopTheStartWithStatusTwo) {
  const TestCertificates::Pair other = certs_.Issue("mismatch", "localhost");
  const std::string missing = certs_.Folder() + "/missing.pem";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string says;
  };
  const std::string port = "TAV_TLS_PORT=" + std::to_string(ServerProcess::FreePort());
  const std::string cert = "TAV_TLS_CERTIFICATE=" + served_.certificate;
  const std::string key = "TAV_TLS_KEY=" + served_.key;
  const std::vector<Case> cases = {
      {"no certificate file",
       {port, "TAV_TLS_CERTIFICATE=" + missing, key},
       "tav-server: TLS port: " + missing + ": cannot read: No such file or directory\n"},
      {"no key file",
       {port, cert, "TAV_TLS_KEY=" + missing},
       "tav-server: TLS port: " + missing + ": cannot read: No such file or directory\n"},
      {"a key that is not the certificate's",
       {port, cert, "TAV_TLS_KEY=" + other.key},
       "tav-server: TLS port: " + other.key + ": the key does not belong to the certificate in " +
           served_.certificate + "\n"},
      {"a certificate that is not PEM",
       {port, "TAV_TLS_CERTIFICATE=" + served_.key, key},
       "tav-server: TLS port: " + served_.key + ": not a usable PEM certificate"},
      {"no key setting", {port, cert}, "tav-server: tls_port is set but tls_key is not\n"},
      {"a bad port", {"TAV_TLS_PORT=99999", cert, key}, "tav-server: tls_port: bad port: 99999\n"},
      {"a bad address",
       {port, cert, key, "TAV_TLS_BIND=localhost"},
       "tav-server: tls_bind: bad IPv4 address: localhost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.env = c.env;
    ServerProcess server(options);
    ASSERT_TRUE(server.WaitForExit());
    EXPECT_EQ(server.ExitStatus(), std::optional<int>(2)) << server.Errors();
    EXPECT_NE(server.Errors().find(c.says), std::string::npos) << server.Errors();
    EXPECT_EQ(server.Errors().find("PRIVATE KEY"), std::string::npos) << server.Errors();
  }
}

}  // namespace
