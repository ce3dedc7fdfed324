// The web port end to end: the page's files and their headers, a member
// over WebSocket and a member over plain TCP talking to each other, the
// Origin check, the frames that end a connection, and the port with a
// certificate: HTTPS and WSS only, the certificate reloaded on SIGHUP. The
// WebSocket side is Boost.Beast's client, against the real server and
// database.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "session/outbox.h"
#include "tests/e2e_members/members_support.h"
#include "tests/harness/test_certificates.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const std::string kPassword = "web-pw";

using SecureStream = beast::ssl_stream<beast::tcp_stream>;

// A browser's side of /ws: one record a binary frame. Every read is bounded
// by the stream's timeout, so a server that says nothing fails the test.
// Next is beast::tcp_stream (ws://) or SecureStream (wss://, trusting only
// the given authority and checking the certificate is for host).
template <class Next>
class BasicWebClient {
  static constexpr bool kSecure = std::is_same_v<Next, SecureStream>;

 public:
  explicit BasicWebClient(int port, const std::string& authority = "",
                          const std::string& host = "127.0.0.1")
      : tls_(MakeTls(authority)), ws_(MakeStream()), port_(port), host_(host) {}

  // Opens /ws with the given Origin (none when empty). The upgrade's answer
  // is kept: its status tells a refusal.
  bool Open(const std::string& origin, beast::error_code* failure = nullptr) {
    beast::error_code error;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
        error);
    if (error) {
      if (failure) *failure = error;
      return false;
    }
    // Beast's timeouts hold for asynchronous calls only: the socket's own
    // bounds every blocking read and write.
    const timeval bound{10, 0};
    const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if constexpr (kSecure) {
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host_.c_str());
      ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host_));
      ws_.next_layer().handshake(asio::ssl::stream_base::client, error);
      if (error) {
        if (failure) *failure = error;
        return false;
      }
    }
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    ws_.binary(true);
    ws_.handshake(response_, host_ + ":" + std::to_string(port_), "/ws", error);
    if (failure) *failure = error;
    return !error;
  }

  websocket::stream<Next>& Stream() { return ws_; }

  bool Send(const Message& message) {
    beast::error_code error;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.write(asio::buffer(message.GetBytes(), static_cast<size_t>(message.GetWireLength())),
              error);
    return !error;
  }

  // The records as binary frames, masked as a browser's are, all in one
  // write: the pump then finds many frames in one read.
  bool SendTogether(const std::vector<Message>& messages) {
    static const unsigned char kMask[4] = {0x5a, 0x13, 0xc7, 0x2e};
    std::string frames;
    for (const Message& message : messages) {
      const int length = message.GetWireLength();
      frames += static_cast<char>(0x82);  // the last frame of a binary message
      frames += static_cast<char>(0x80 | length);
      frames.append(reinterpret_cast<const char*>(kMask), sizeof kMask);
      for (int i = 0; i < length; ++i)
        frames += static_cast<char>(message.GetBytes()[i] ^ kMask[i % 4]);
    }
    beast::error_code error;
    asio::write(ws_.next_layer(), asio::buffer(frames), error);
    return !error;
  }

  // The next frame as a record, or nothing when the connection ends first.
  std::optional<Message> Read() {
    beast::flat_buffer buffer;
    beast::error_code error;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.read(buffer, error);
    if (error) return std::nullopt;
    lastFrameSize_ = buffer.size();
    Message message;
    message.Assign(static_cast<const unsigned char*>(buffer.data().data()),
                   static_cast<int>(buffer.size()));
    return message;
  }
  size_t LastFrameSize() const { return lastFrameSize_; }

  // The next message of code, skipping others (presence), or nothing.
  std::optional<Message> ReadCommand(uint32_t code) {
    for (int i = 0; i < 20; ++i) {
      std::optional<Message> message = Read();
      if (!message) return std::nullopt;
      if (message->GetCommand() == code) return message;
    }
    return std::nullopt;
  }

  // True when the server ends the connection (a close frame, or the
  // stream's end) before any more records.
  bool EndsWithoutRecords() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code error;
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
      ws_.read(buffer, error);
      if (error == beast::error::timeout || error == asio::error::would_block ||
          error == asio::error::try_again)
        return false;
      if (error) return true;
    }
  }

 private:
  static asio::ssl::context MakeTls(const std::string& authority) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    if (!authority.empty()) tls.load_verify_file(authority);
    return tls;
  }

  websocket::stream<Next> MakeStream() {
    if constexpr (kSecure) {
      return websocket::stream<Next>(context_, tls_);
    } else {
      return websocket::stream<Next>(context_);
    }
  }

  asio::io_context context_;
  asio::ssl::context tls_;  // used by a secure stream only
  websocket::stream<Next> ws_;
  websocket::response_type response_;
  int port_;
  std::string host_;
  size_t lastFrameSize_ = 0;
};

using WebClient = BasicWebClient<beast::tcp_stream>;
using SecureWebClient = BasicWebClient<SecureStream>;

// One HTTP request on a fresh connection; the whole response.
http::response<http::string_body> Get(int port, const std::string& target,
                                      http::verb verb = http::verb::get) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  if (verb == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  return parser.release();
}

// The same over HTTPS, trusting only authority, for a certificate of host.
http::response<http::string_body> GetSecure(int port, const std::string& authority,
                                            const std::string& host, const std::string& target) {
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(authority);
  SecureStream stream(context, tls);
  beast::get_lowest_layer(stream).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  const timeval bound{10, 0};
  const int fd = beast::get_lowest_layer(stream).socket().native_handle();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host + ":" + std::to_string(port));
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code error;
  http::read(stream, buffer, response, error);
  // The server ends with the TCP stream alone, no TLS close: the answer says
  // its length, so nothing of it can have been cut.
  if (error && error != asio::ssl::error::stream_truncated) throw beast::system_error(error);
  return response;
}

// Copies a certificate and key to the fixed paths the server is given, as a
// renewal does.
void Install(const TestCertificates::Pair& from, const TestCertificates::Pair& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from.certificate, to.certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(from.key, to.key, fs::copy_options::overwrite_existing);
  chmod(to.key.c_str(), 0600);
}

class WebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabase& db = PrivateDatabase::Instance();
    ASSERT_TRUE(db.Running());
    for (const char* id : {"web", "tcp", "wb2"}) ASSERT_TRUE(db.AddMember(id, kPassword));
    ASSERT_TRUE(
        db.Sql("INSERT INTO tavu_flist (id, FID, GROUP_NAME) VALUES "
               "('web', 'tcp', NULL), ('tcp', 'web', NULL);"));
  }

  void SetUp() override {
    webPort_ = ServerProcess::FreePort();
    ServerOptions options;
    options.env = {"TAV_WEB_PORT=" + std::to_string(webPort_)};
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->WaitUntilListening());
  }

  std::string OwnOrigin() const { return "http://127.0.0.1:" + std::to_string(webPort_); }

  // Replaces the server with one whose web port has a certificate for
  // localhost from the test authority (and no TLS port of its own).
  void StartSecure() {
    ASSERT_TRUE(certs_.Ready());
    const TestCertificates::Pair localhost = certs_.Issue("localhost", "localhost");
    ASSERT_FALSE(localhost.certificate.empty());
    served_ = {certs_.Folder() + "/served.pem", certs_.Folder() + "/served.key"};
    Install(localhost, served_);
    server_.reset();
    webPort_ = ServerProcess::FreePort();
    ServerOptions options;
    options.env = {"TAV_WEB_PORT=" + std::to_string(webPort_),
                   "TAV_TLS_CERTIFICATE=" + served_.certificate, "TAV_TLS_KEY=" + served_.key};
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->WaitUntilListening());
  }

  // A member logged in over wss://, asking for host's certificate.
  std::unique_ptr<SecureWebClient> SecureLoggedIn(const std::string& id,
                                                  const std::string& host = "localhost") {
    auto client = std::make_unique<SecureWebClient>(webPort_, certs_.AuthorityFile(), host);
    beast::error_code error;
    EXPECT_TRUE(client->Open("https://" + host + ":" + std::to_string(webPort_), &error))
        << error.message();
    EXPECT_TRUE(client->Send(MakeRequest(REQ_AUTH, 0, {id, kPassword})));
    std::optional<Message> reply = client->Read();
    EXPECT_TRUE(reply && reply->GetCommand() == RES_AUTH_OK)
        << "wss log-in as " << id << ": " << (reply ? CommandName(reply->GetCommand()) : "none");
    return client;
  }

  // A member logged in over /ws.
  std::unique_ptr<WebClient> WebLoggedIn(const std::string& id) {
    auto client = std::make_unique<WebClient>(webPort_);
    EXPECT_TRUE(client->Open(OwnOrigin()));
    EXPECT_TRUE(client->Send(MakeRequest(REQ_AUTH, 0, {id, kPassword})));
    std::optional<Message> reply = client->Read();
    EXPECT_TRUE(reply && reply->GetCommand() == RES_AUTH_OK)
        << "web log-in as " << id << ": " << (reply ? CommandName(reply->GetCommand()) : "none");
    return client;
  }

  int webPort_ = 0;
  std::unique_ptr<ServerProcess> server_;
  TestCertificates certs_;
  TestCertificates::Pair served_;
};

TEST_F(WebTest, PageIsServedWithItsHeaders) {
  struct Case {
    const char* target;
    const char* type;
  };
  for (const Case& c :
       {Case{"/", "text/html; charset=utf-8"}, Case{"/app.js", "text/javascript; charset=utf-8"},
        Case{"/style.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(c.target);
    auto response = Get(webPort_, c.target);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], c.type);
    EXPECT_FALSE(response.body().empty());
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(response[http::field::cache_control], "no-cache");
    const std::string policy(response["Content-Security-Policy"]);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  }
  auto page = Get(webPort_, "/");
  EXPECT_NE(page.body().find("/app.js"), std::string::npos);
  EXPECT_EQ(Get(webPort_, "/nothing").result(), http::status::not_found);
  EXPECT_EQ(Get(webPort_, "/", http::verb::post).result(), http::status::method_not_allowed);
  auto head = Get(webPort_, "/app.js", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
}

TEST_F(WebTest, WebMemberAndTcpMemberTalkBothWays) {
  auto web = WebLoggedIn("web");
  TestClient tcp = LoggedIn(server_->Port(), "tcp", kPassword);

  // Each sees the other online, whichever port it came by.
  ASSERT_TRUE(web->Send(MakeRequest(REQ_INFO, 3)));
  std::optional<Message> friends = web->ReadCommand(RES_FRIENDS);
  ASSERT_TRUE(friends);
  EXPECT_EQ(Fields(*friends), (std::vector<std::string>{"\x06", "tcp", ""}));
  // One record a frame, as long as the record's wire length.
  EXPECT_EQ(web->LastFrameSize(), static_cast<size_t>(friends->GetWireLength()));
  auto tcpFriends = FriendList(tcp, 4);
  ASSERT_TRUE(tcpFriends);
  EXPECT_EQ(*tcpFriends, (std::vector<std::string>{"\x06", "web", ""}));

  ASSERT_TRUE(web->Send(MakeRequest(REQ_CHAT, 5, {"tcp", "\x01", "from a page"})));
  std::optional<Message> echo = web->ReadCommand(RES_ECHO);
  ASSERT_TRUE(echo);
  EXPECT_EQ(Fields(*echo), (std::vector<std::string>{"from a page"}));
  EXPECT_TRUE(ExpectMessage(tcp, MSG_TALK, 1, {"web", "\x05", "from a page"}));
  ASSERT_TRUE(tcp.Send(MakeRequest(REQ_CHAT, 6, {"web", "\x02", "to a page"})));
  EXPECT_TRUE(ExpectMessage(tcp, RES_ECHO, 6, {"to a page"}));
  std::optional<Message> talk = web->ReadCommand(MSG_TALK);
  ASSERT_TRUE(talk);
  EXPECT_EQ(Fields(*talk), (std::vector<std::string>{"tcp", "\x06", "to a page"}));

  // 100 lines each way keep their order, sent in batches: a batch of the
  // page's goes in one write, so the pump cuts many frames from one read and
  // the server many records from the pair's bytes. A recipient holds at
  // most Outbox::kCapacity lines that its processing thread has not written
  // yet, and refuses more (the sender is told, in the echo), which a busy
  // machine reaches when lines come faster than that thread gets to run: a
  // batch is read before the next is sent, so no line is ever refused.
  constexpr int kLines = 100;
  constexpr int kBatch = 10;
  static_assert(kBatch < Outbox::kCapacity, "a batch must fit a recipient's outbox");
  for (int first = 0; first < kLines; first += kBatch) {
    std::vector<Message> batch;
    for (int i = first; i < first + kBatch; ++i)
      batch.push_back(MakeRequest(REQ_CHAT, i, {"tcp", "\x01", "w" + std::to_string(i)}));
    ASSERT_TRUE(web->SendTogether(batch));
    for (int i = first; i < first + kBatch; ++i) {
      ASSERT_TRUE(ExpectMessage(tcp, MSG_TALK, 1,
                                {"web", std::string(1, char(i)), "w" + std::to_string(i)}));
      // Each echo says the line reached its recipient.
      std::optional<Message> lineEcho = web->ReadCommand(RES_ECHO);
      ASSERT_TRUE(lineEcho);
      EXPECT_EQ(lineEcho->GetParam(), i);
      EXPECT_EQ(Fields(*lineEcho), (std::vector<std::string>{"w" + std::to_string(i)}));
    }
  }
  for (int first = 0; first < kLines; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) {
      ASSERT_TRUE(tcp.Send(MakeRequest(REQ_CHAT, i, {"web", "\x01", "t" + std::to_string(i)})));
      ASSERT_TRUE(ExpectMessage(tcp, RES_ECHO, i, {"t" + std::to_string(i)}));
    }
    for (int i = first; i < first + kBatch; ++i) {
      std::optional<Message> message = web->ReadCommand(MSG_TALK);
      ASSERT_TRUE(message);
      ASSERT_EQ(Fields(*message)[2], "t" + std::to_string(i));
    }
  }

  // A page that closes is logged out like any other member.
  const size_t before = server_->OutputSize();
  web->Stream().close(websocket::close_code::normal);
  EXPECT_TRUE(server_->WaitForOutput("Connection Closed\n", before));
  tcpFriends = FriendList(tcp, 7);
  ASSERT_TRUE(tcpFriends);
  EXPECT_EQ(*tcpFriends, (std::vector<std::string>{"\x04", "web", ""}));
}

TEST_F(WebTest, OriginNotAllowedIsRefused) {
  for (const std::string& origin :
       std::vector<std::string>{"http://elsewhere.example", "http://127.0.0.1:1",
                                "https://127.0.0.1:" + std::to_string(webPort_)}) {
    SCOPED_TRACE(origin);
    WebClient client(webPort_);
    beast::error_code error;
    EXPECT_FALSE(client.Open(origin, &error));
    EXPECT_EQ(error, websocket::error::upgrade_declined) << error.message();
  }
  WebClient own(webPort_);
  EXPECT_TRUE(own.Open(OwnOrigin()));
}

TEST_F(WebTest, FramesThatBreakTheRulesCloseTheConnection) {
  struct Case {
    const char* name;
    void (*send)(websocket::stream<beast::tcp_stream>&);
  };
  const Case cases[] = {
      {"a text frame",
       [](websocket::stream<beast::tcp_stream>& ws) {
         ws.text(true);
         beast::error_code ignored;
         ws.write(asio::buffer(std::string("hello")), ignored);
       }},
      {"a frame larger than a record",
       [](websocket::stream<beast::tcp_stream>& ws) {
         beast::error_code ignored;
         ws.write(asio::buffer(std::string(101, 'x')), ignored);
       }},
      {"a message in endless empty fragments",
       [](websocket::stream<beast::tcp_stream>& ws) {
         beast::error_code error;
         for (int i = 0; i < 1000 && !error; ++i) ws.write_some(false, asio::buffer("", 0), error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto web = WebLoggedIn("wb2");
    const size_t before = server_->OutputSize();
    c.send(web->Stream());
    EXPECT_TRUE(web->EndsWithoutRecords());
    EXPECT_TRUE(server_->WaitForOutput("Connection Closed\n", before));
  }
}

TEST_F(WebTest, WithACertificateThePortSpeaksHttpsAndWssOnly) {
  StartSecure();
  const auto page = GetSecure(webPort_, certs_.AuthorityFile(), "localhost", "/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_NE(page.body().find("/app.js"), std::string::npos);
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");

  // A member over wss:// and one over plain TCP, a line each way.
  auto web = SecureLoggedIn("web");
  TestClient tcp = LoggedIn(server_->Port(), "tcp", kPassword);
  ASSERT_TRUE(web->SendTogether({MakeRequest(REQ_CHAT, 1, {"tcp", "\x01", "over wss"}),
                                 MakeRequest(REQ_CHAT, 2, {"tcp", "\x01", "and again"})}));
  EXPECT_TRUE(ExpectMessage(tcp, MSG_TALK, 1, {"web", "\x01", "over wss"}));
  EXPECT_TRUE(ExpectMessage(tcp, MSG_TALK, 1, {"web", "\x02", "and again"}));
  ASSERT_TRUE(tcp.Send(MakeRequest(REQ_CHAT, 3, {"web", "\x01", "to wss"})));
  EXPECT_TRUE(ExpectMessage(tcp, RES_ECHO, 3, {"to wss"}));
  std::optional<Message> talk = web->ReadCommand(MSG_TALK);
  ASSERT_TRUE(talk);
  EXPECT_EQ(Fields(*talk), (std::vector<std::string>{"tcp", "\x03", "to wss"}));

  // Plain ws:// is not spoken there, nor is the page's origin over http://.
  WebClient plain(webPort_);
  EXPECT_FALSE(plain.Open(OwnOrigin()));
  SecureWebClient httpOrigin(webPort_, certs_.AuthorityFile(), "localhost");
  beast::error_code error;
  EXPECT_FALSE(httpOrigin.Open("http://localhost:" + std::to_string(webPort_), &error));
  EXPECT_EQ(error, websocket::error::upgrade_declined) << error.message();

  // The page that was open all along still is.
  ASSERT_TRUE(web->Send(MakeRequest(REQ_CHAT, 4, {"tcp", "\x01", "still here"})));
  EXPECT_TRUE(ExpectMessage(tcp, MSG_TALK, 1, {"web", "\x04", "still here"}));
}

TEST_F(WebTest, SighupServesTheNewCertificateAndKeepsOpenPages) {
  StartSecure();
  auto before = SecureLoggedIn("web");
  TestClient tcp = LoggedIn(server_->Port(), "tcp", kPassword);

  // Renewed for another name, so the served one can be told apart.
  const TestCertificates::Pair renewed = certs_.Issue("renewed", "renewed.example");
  Install(renewed, served_);
  ASSERT_TRUE(server_->Signal(SIGHUP));
  ASSERT_TRUE(server_->WaitForErrors("web port: TLS certificate reloaded\n"));
  SecureWebClient probe(webPort_, certs_.AuthorityFile(), "localhost");
  EXPECT_FALSE(probe.Open("https://localhost:" + std::to_string(webPort_)))
      << "still served the old certificate";
  auto after = SecureLoggedIn("wb2", "renewed.example");

  // The page opened before goes on.
  ASSERT_TRUE(before->Send(MakeRequest(REQ_CHAT, 1, {"tcp", "\x01", "from before"})));
  EXPECT_TRUE(ExpectMessage(tcp, MSG_TALK, 1, {"web", "\x01", "from before"}));

  // A renewal gone wrong keeps what is served.
  std::ofstream(served_.key, std::ios::trunc) << "not a key\n";
  ASSERT_TRUE(server_->Signal(SIGHUP));
  ASSERT_TRUE(
      server_->WaitForErrors("web port: TLS certificate not reloaded, the old one stays: "));
  auto again = SecureLoggedIn("wb2", "renewed.example");
  EXPECT_EQ(server_->Errors().find("not a key"), std::string::npos);
}

TEST_F(WebTest, UnusableCertificateSettingsStopTheStartWithStatusTwo) {
  ASSERT_TRUE(certs_.Ready());
  const TestCertificates::Pair localhost = certs_.Issue("localhost", "localhost");
  const TestCertificates::Pair other = certs_.Issue("mismatch", "localhost");
  const std::string missing = certs_.Folder() + "/missing.pem";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string says;
  };
  const std::string port = "TAV_WEB_PORT=" + std::to_string(ServerProcess::FreePort());
  const std::string cert = "TAV_TLS_CERTIFICATE=" + localhost.certificate;
  const std::string key = "TAV_TLS_KEY=" + localhost.key;
  const std::vector<Case> cases = {
      {"no key setting",
       {port, cert},
       "tav-server: web_port: tls_certificate is set but tls_key is not\n"},
      {"no certificate setting",
       {port, key},
       "tav-server: web_port: tls_key is set but tls_certificate is not\n"},
      {"no certificate file",
       {port, "TAV_TLS_CERTIFICATE=" + missing, key},
       "tav-server: web port: " + missing + ": cannot read: No such file or directory\n"},
      {"a key that is not the certificate's",
       {port, cert, "TAV_TLS_KEY=" + other.key},
       "tav-server: web port: " + other.key + ": the key does not belong to the certificate in " +
           localhost.certificate + "\n"},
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
