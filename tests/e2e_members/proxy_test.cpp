// Members behind a load balancer: the real server behind a real HAProxy
// that sends the PROXY protocol header, version 2 or 1. The address the
// header names is the client's for the per-address limits and the lines on
// standard error; a trusted balancer that sends no header is refused, and
// an untrusted one's header is only bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/console_lines.h"
#include "tests/e2e_members/members_support.h"
#include "tests/harness/haproxy.h"
#include "tests/harness/test_certificates.h"

namespace lines = console_lines;

namespace {

using std::chrono::seconds;

const std::string kPassword = "pr-pw";

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"pr1", "pr2", "pr3"}) ASSERT_TRUE(db.AddMember(id, kPassword));
  }

  // A server that trusts the balancers of trusted, with the per-address
  // limits at their defaults (four connections not logged in).
  static std::unique_ptr<ServerProcess> StartServer(const std::string& trusted,
                                                    std::vector<std::string> env = {}) {
    ServerOptions options;
    options.stranger_limits = true;
    options.env = std::move(env);
    options.env.push_back("TAV_TRUSTED_PROXIES=" + trusted);
    auto server = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(server->WaitUntilListening());
    return server;
  }

  static TestClient Through(const Haproxy& balancer, const char* from) {
    TestClient client;
    EXPECT_TRUE(client.Connect(balancer.Port(), true, 0, from));
    return client;
  }
};

// Four connections from 127.0.0.2 that do not log in fill that address's
// places; a fifth from it is closed (none may wait here), while 127.0.0.3
// behind the same balancer is served. Without the header all of them would
// be the balancer's 127.0.0.1.
TEST_F(ProxyTest, ThePerAddressLimitCountsTheClientNotTheBalancer) {
  for (const Haproxy::Header header : {Haproxy::Header::kVersion2, Haproxy::Header::kVersion1}) {
    SCOPED_TRACE(header == Haproxy::Header::kVersion2 ? "send-proxy-v2" : "send-proxy");
    std::unique_ptr<ServerProcess> server =
        StartServer("127.0.0.1", {"TAV_MAX_WAITING_PER_ADDRESS=0"});
    Haproxy balancer({server->Port(), header});
    ASSERT_TRUE(balancer.Running());

    std::vector<TestClient> pending;
    for (int i = 0; i < 4; ++i) {
      pending.push_back(Through(balancer, "127.0.0.2"));
      ASSERT_TRUE(
          server->WaitForOccurrences(lines::Line(lines::kConnected), static_cast<size_t>(i) + 1))
          << balancer.Log();
    }
    TestClient fifth = Through(balancer, "127.0.0.2");
    EXPECT_TRUE(fifth.WaitForClose()) << "the fifth from 127.0.0.2 is closed";
    EXPECT_TRUE(server->WaitForErrors("127.0.0.2 has too many connections waiting to log in"));

    TestClient other = Through(balancer, "127.0.0.3");
    EXPECT_EQ(other.Login("pr1", kPassword), std::optional<uint32_t>(RES_AUTH_OK));
    EXPECT_TRUE(ExpectNothingWaiting(other)) << "served through the balancer";
    // A place given back by a log-in is the client's, too.
    EXPECT_EQ(pending[0].Login("pr2", kPassword), std::optional<uint32_t>(RES_AUTH_OK));
    TestClient again = Through(balancer, "127.0.0.2");
    EXPECT_EQ(again.Login("pr3", kPassword), std::optional<uint32_t>(RES_AUTH_OK));
    EXPECT_EQ(server->Errors().find("127.0.0.1 has too many"), std::string::npos)
        << server->Errors();
    EXPECT_EQ(server->Errors().find("load balancer"), std::string::npos) << server->Errors();
  }
}

// A balancer that should send the header and does not: its connection is
// closed, the reason on standard error, before it takes a place.
TEST_F(ProxyTest, ATrustedBalancerThatSendsNoHeaderIsRefused) {
  std::unique_ptr<ServerProcess> server = StartServer("127.0.0.1");
  Haproxy balancer({server->Port(), Haproxy::Header::kNone});
  ASSERT_TRUE(balancer.Running());
  TestClient client = Through(balancer, "127.0.0.2");
  ASSERT_TRUE(client.Send(MakeRequest(REQ_AUTH, 0, {"pr1", kPassword})));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(server->WaitForErrors(
      "connection from load balancer 127.0.0.1 closed: it does not begin with a PROXY protocol "
      "header\n"));

  // One that connects and closes, as a health check does, goes without a
  // line; one that sends nothing at all is closed at the header's deadline.
  TestClient check;
  ASSERT_TRUE(check.Connect(server->Port(), true, 0, "127.0.0.1"));
  check.Close();
  TestClient silent;
  ASSERT_TRUE(silent.Connect(server->Port(), true, 0, "127.0.0.1"));
  EXPECT_TRUE(silent.WaitForClose(seconds(10)));
  EXPECT_TRUE(server->WaitForErrors(
      "connection from load balancer 127.0.0.1 closed: no whole PROXY header within 5 s"));
  EXPECT_EQ(server->CountInOutput(lines::Line(lines::kConnected)), 0u) << "none took a place";
  size_t refusals = 0;
  for (size_t at = 0; (at = server->Errors().find("from load balancer", at)) != std::string::npos;
       ++at)
    ++refusals;
  EXPECT_EQ(refusals, 2u) << "none for the health check:\n" << server->Errors();

  // Clients from elsewhere are served as ever.
  TestClient direct;
  ASSERT_TRUE(direct.Connect(server->Port(), true, 0, "127.0.0.4"));
  EXPECT_EQ(direct.Login("pr1", kPassword), std::optional<uint32_t>(RES_AUTH_OK));
}

// The header of a balancer that is not trusted reaches the server as the
// client's bytes: a request like any other, answered as a malformed one.
TEST_F(ProxyTest, AnUntrustedBalancersHeaderIsJustBytes) {
  std::unique_ptr<ServerProcess> server = StartServer("127.0.0.9");
  Haproxy balancer({server->Port(), Haproxy::Header::kVersion1});
  ASSERT_TRUE(balancer.Running());
  TestClient client = Through(balancer, "127.0.0.2");
  // The header comes as the connection opens; the log-in only after it.
  ASSERT_TRUE(server->WaitForOutput(lines::kReceived + std::string("PROXY TCP4 127.0.0.2")))
      << server->Output();
  EXPECT_TRUE(ExpectMessage(client, RES_ERROR, 0, {})) << "answered as a bad request";
  EXPECT_EQ(client.Login("pr1", kPassword), std::optional<uint32_t>(RES_AUTH_OK));
  EXPECT_EQ(server->Errors().find("load balancer"), std::string::npos) << server->Errors();
}

// On the TLS port the header comes before the handshake; the handshake's
// limits and lines then name the client.
TEST_F(ProxyTest, TheTlsPortReadsTheHeaderBeforeTheHandshake) {
  TestCertificates certs;
  ASSERT_TRUE(certs.Ready());
  const TestCertificates::Pair localhost = certs.Issue("localhost", "localhost");
  const int tlsPort = ServerProcess::FreePort();
  std::unique_ptr<ServerProcess> server =
      StartServer("127.0.0.1",
                  {"TAV_TLS_PORT=" + std::to_string(tlsPort),
                   "TAV_TLS_CERTIFICATE=" + localhost.certificate, "TAV_TLS_KEY=" + localhost.key});
  Haproxy balancer({tlsPort, Haproxy::Header::kVersion2});
  ASSERT_TRUE(balancer.Running());

  TestClient member;
  ASSERT_TRUE(member.ConnectTls(balancer.Port(), certs.AuthorityFile()));
  EXPECT_EQ(member.Login("pr1", kPassword), std::optional<uint32_t>(RES_AUTH_OK));

  TestClient broken = Through(balancer, "127.0.0.5");
  ASSERT_TRUE(broken.SendRaw("not a TLS hello"));
  EXPECT_TRUE(broken.WaitForClose());
  EXPECT_TRUE(server->WaitForErrors("TLS handshake from 127.0.0.5 failed"));
  EXPECT_EQ(server->Errors().find("load balancer"), std::string::npos) << server->Errors();
}

TEST_F(ProxyTest, AWrongSettingStopsTheServerAtStart) {
  const struct {
    const char* value;
    const char* says;
  } cases[] = {
      {"10.0.0.0/33",
       "tav-server: trusted_proxies: '10.0.0.0/33' is neither an IPv4 address nor an IPv4 range "
       "(a.b.c.d/N)\n"},
      {"10.1.2.3/8", "tav-server: trusted_proxies: '10.1.2.3/8' has bits set past its /8 prefix"},
      {"::1", "tav-server: trusted_proxies: '::1' is neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ServerOptions options;
    options.env = {std::string("TAV_TRUSTED_PROXIES=") + c.value};
    ServerProcess server(options);
    ASSERT_TRUE(server.WaitForExit());
    EXPECT_EQ(server.ExitStatus(), std::optional<int>(2)) << server.Errors();
    EXPECT_NE(server.Errors().find(c.says), std::string::npos) << server.Errors();
  }
}

}  // namespace
