#include "web/web_pump.h"

#include <openssl/ssl.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/socket_relay.h"
#include "platform/thread_handle.h"
#include "protocol/message.h"
#include "tls/tls_context.h"
#include "web/web_files.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

constexpr size_t kPumpStackBytes = 1024 * 1024;
// A message may come in fragments, but no record needs more than this many:
// more means empty fragments that never end it.
constexpr int kMaxFragments = 16;
// Bytes read from the browser between two whole messages: a record in its
// largest framing and a few control frames fit many times over; a flood of
// empty fragments or control frames does not.
constexpr size_t kReadBudget = 4096;

// Counts the bytes the browser's stream reads between whole messages; past
// the budget, overspent is posted once, to end the connection.
struct ReadBudget {
  size_t spent = 0;
  bool over = false;
  std::function<void()> overspent;
};

class BudgetPolicy {
 public:
  explicit BudgetPolicy(ReadBudget* budget) : budget_(budget) {}

 private:
  friend class boost::beast::rate_policy_access;
  size_t available_read_bytes() const noexcept { return static_cast<size_t>(-1); }
  size_t available_write_bytes() const noexcept { return static_cast<size_t>(-1); }
  void transfer_read_bytes(size_t n) noexcept {
    budget_->spent += n;
    if (budget_->spent > kReadBudget && !budget_->over) {
      budget_->over = true;
      if (budget_->overspent) budget_->overspent();
    }
  }
  void transfer_write_bytes(size_t) noexcept {}
  void on_timer() noexcept {}

  ReadBudget* budget_;
};

// The browser's TCP stream, its reads counted against the budget; with a
// certificate, TLS on top of it.
using BrowserStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, BudgetPolicy>;
using SecureBrowserStream = boost::beast::ssl_stream<BrowserStream>;

// The same headers on every answer: nothing but this host's files may run or
// load in the page, no type guessing, and the files are checked again on
// each load (a new build serves new ones).
template <class Body>
void SetCommonHeaders(http::response<Body>& response) {
  response.set(http::field::server, "tav");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
               "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-cache");
}

// One browser connection: the TLS handshake where there is one, the HTTP
// requests until /ws, then the relay. All of it runs on the pump thread's own
// io_context. Stream is BrowserStream or SecureBrowserStream.
template <class Stream>
class Pump : public std::enable_shared_from_this<Pump<Stream>> {
  static constexpr bool kSecure = std::is_same_v<Stream, SecureBrowserStream>;

 public:
  // tls: with a secure stream, a reference to the context the connection
  // uses, which the pump then owns.
  Pump(const WebPumpConfig& config, in_addr peer, SSL_CTX* tls)
      : config_(config), peer_(peer), tls_(MakeTls(tls)), http_(MakeStream()), plain_(context_) {}

  bool Adopt(SOCKET tcpSocket) {
    beast::error_code error;
    Browser().socket().assign(tcp::v4(), tcpSocket, error);
    return !error;
  }

  void Run() {
    if constexpr (kSecure) {
      Browser().expires_after(std::chrono::milliseconds(config_.requestTimeoutMs));
      http_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code error) {
                              if (!error) self->ReadRequest();
                            });
    } else {
      ReadRequest();
    }
    context_.run();
  }

 private:
  static std::optional<asio::ssl::context> MakeTls(SSL_CTX* tls) {
    if constexpr (kSecure) return std::optional<asio::ssl::context>(std::in_place, tls);
    return std::nullopt;
  }

  Stream MakeStream() {
    if constexpr (kSecure) {
      return Stream(BrowserStream(BudgetPolicy(&budget_), context_), *tls_);
    } else {
      return Stream(BudgetPolicy(&budget_), context_);
    }
  }

  // The TCP stream under HTTP, WebSocket and TLS.
  BrowserStream& Browser() { return beast::get_lowest_layer(http_); }

  // Ends the browser's side of an HTTP exchange: nothing more is sent. The
  // TCP shutdown alone, also under TLS: every answer says its length.
  void EndHttp() {
    beast::error_code ignored;
    Browser().socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void ReadRequest() {
    request_.emplace();
    request_->body_limit(0);
    request_->header_limit(8192);
    Browser().expires_after(std::chrono::milliseconds(config_.requestTimeoutMs));
    http::async_read(http_, buffer_, *request_,
                     [self = this->shared_from_this()](beast::error_code error, size_t) {
                       if (!error) self->Answer();
                     });
  }

  void Answer() {
    const auto& request = request_->get();
    const beast::string_view target = request.target();
    if (target == "/ws" && websocket::is_upgrade(request)) {
      Upgrade();
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    SetCommonHeaders(*response);
    const WebFile* file = FindWebFile(target.data(), target.size());
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "GET, HEAD");
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "method not allowed\n";
    } else if (file == nullptr) {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "not found\n";
    } else {
      response->result(http::status::ok);
      response->set(http::field::content_type, file->type);
      if (request.method() == http::verb::get)
        response->body().assign(reinterpret_cast<const char*>(file->data), file->size);
    }
    response->keep_alive(request.keep_alive());
    response->prepare_payload();
    if (request.method() == http::verb::head) response->body().clear();
    http::async_write(http_, *response,
                      [self = this->shared_from_this(), response](beast::error_code error, size_t) {
                        if (error || !response->keep_alive()) {
                          self->EndHttp();
                          return;
                        }
                        self->ReadRequest();
                      });
  }

  bool OriginAllowed() const {
    const auto& request = request_->get();
    const auto origin = request.find(http::field::origin);
    // Browsers always send Origin on a WebSocket upgrade; a program that
    // sends none is not a page another site could have loaded.
    if (origin == request.end()) return true;
    const std::string value(origin->value());
    if (config_.origins.empty()) {
      const auto host = request.find(http::field::host);
      return host != request.end() &&
             value == (kSecure ? "https://" : "http://") + std::string(host->value());
    }
    for (const std::string& allowed : config_.origins)
      if (value == allowed) return true;
    return false;
  }

  void Upgrade() {
    if (!OriginAllowed()) {
      auto response = std::make_shared<http::response<http::string_body>>();
      response->version(11);
      response->result(http::status::forbidden);
      SetCommonHeaders(*response);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "origin not allowed\n";
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(http_, *response,
                        [self = this->shared_from_this(), response](beast::error_code, size_t) {
                          self->EndHttp();
                        });
      return;
    }
    Browser().expires_never();
    ws_.emplace(std::move(http_));
    budget_.spent = 0;  // the requests before the upgrade do not count
    budget_.over = false;
    // Called inside a read: the stream is ended once that read is over.
    budget_.overspent = [this] {
      asio::post(context_, [self = this->shared_from_this()] {
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    };
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "tav"); }));
    ws_->read_message_max(Message::kRecordSize);
    ws_->auto_fragment(false);
    ws_->binary(true);
    ws_->async_accept(request_->get(), [self = this->shared_from_this()](beast::error_code error) {
      if (!error) self->Connected();
    });
  }

  void Connected() {
    SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
    std::string error;
    if (!MakeSocketPair(pair, &error)) {
      ws_->async_close(websocket::close_code::try_again_later,
                       [self = this->shared_from_this()](beast::error_code) {});
      return;
    }
    beast::error_code assignError;
    plain_.assign(local(), pair[0], assignError);
    if (assignError) {
      closesocket(pair[0]);
      closesocket(pair[1]);
      return;
    }
    config_.handover(pair[1], peer_);
    ReadFrame();
    ReadServer();
  }

  // Browser to server: each message, as it came, once it is whole.
  void ReadFrame() {
    frame_.clear();
    fragments_ = 0;
    ReadFragment();
  }

  void ReadFragment() {
    ws_->async_read_some(frame_, Message::kRecordSize + 1,
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                           self->FragmentRead(error);
                         });
  }

  void FragmentRead(beast::error_code error) {
    if (error) {
      // The browser closed, broke the rules (too large a message) or went
      // silent past the idle limit: the server sees the end of the stream.
      EndServerSide();
      return;
    }
    if (ws_->got_text()) {
      Refuse(websocket::close_code::bad_payload);
      return;
    }
    if (budget_.over) {
      EndServerSide();
      return;
    }
    if (!ws_->is_message_done()) {
      if (++fragments_ > kMaxFragments) {
        Refuse(websocket::close_code::policy_error);
        return;
      }
      ReadFragment();
      return;
    }
    budget_.spent = 0;
    if (frame_.size() == 0) {
      ReadFrame();
      return;
    }
    asio::async_write(plain_, frame_.data(),
                      [self = this->shared_from_this()](beast::error_code writeError, size_t) {
                        if (writeError) return;
                        self->ReadFrame();
                      });
  }

  void Refuse(websocket::close_code code) {
    EndServerSide();
    Close(code);
  }

  // One close handshake at most, whichever side ends first.
  void Close(websocket::close_code code) {
    if (closing_ || !ws_->is_open()) return;
    closing_ = true;
    ws_->async_close(code, [self = this->shared_from_this()](beast::error_code) {});
  }

  void EndServerSide() {
    beast::error_code ignored;
    plain_.shutdown(local::socket::shutdown_send, ignored);
  }

  // Server to browser: the stream cut into records, one frame each.
  void ReadServer() {
    plain_.async_read_some(asio::buffer(chunk_),
                           [self = this->shared_from_this()](beast::error_code error, size_t n) {
                             self->ServerRead(error, n);
                           });
  }

  void ServerRead(beast::error_code error, size_t n) {
    if (error) {
      // The server closed the connection: so does the page's.
      Close(websocket::close_code::normal);
      return;
    }
    fromServer_.append(chunk_, n);
    bool queued = false;
    while (fromServer_.size() >= static_cast<size_t>(Message::kHeaderSize)) {
      int length =
          Message::AnnouncedLength(reinterpret_cast<const unsigned char*>(fromServer_.data()));
      if (length < 0) length = static_cast<int>(std::min<size_t>(fromServer_.size(), 100));
      if (fromServer_.size() < static_cast<size_t>(length)) break;
      toBrowser_.push_back(fromServer_.substr(0, static_cast<size_t>(length)));
      fromServer_.erase(0, static_cast<size_t>(length));
      queued = true;
    }
    if (queued && !writing_) WriteNext();
    // The next read waits for the frames already cut to go out, so that a
    // slow browser holds the server back through the socket pair.
    if (!writing_) ReadServer();
  }

  void WriteNext() {
    if (toBrowser_.empty()) {
      writing_ = false;
      ReadServer();
      return;
    }
    writing_ = true;
    ws_->async_write(asio::buffer(toBrowser_.front()),
                     [self = this->shared_from_this()](beast::error_code error, size_t) {
                       if (error) {
                         self->EndServerSide();
                         return;
                       }
                       self->toBrowser_.pop_front();
                       self->WriteNext();
                     });
  }

  const WebPumpConfig& config_;
  const in_addr peer_;
  asio::io_context context_{1};
  ReadBudget budget_;
  std::optional<asio::ssl::context> tls_;  // with a secure stream only
  Stream http_;                            // moved into ws_ at the upgrade
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> request_;
  std::optional<websocket::stream<Stream>> ws_;
  local::socket plain_;
  beast::flat_buffer frame_;
  int fragments_ = 0;
  char chunk_[4096];
  std::string fromServer_;
  std::deque<std::string> toBrowser_;
  bool writing_ = false;
  bool closing_ = false;
};

struct Start {
  const WebPumpConfig* config;
  SOCKET tcp;
  in_addr peer;
};

template <class Stream>
void RunPump(const WebPumpConfig& config, SOCKET tcpSocket, in_addr peer, SSL_CTX* tls) {
  auto pump = std::make_shared<Pump<Stream>>(config, peer, tls);
  if (!pump->Adopt(tcpSocket)) {
    closesocket(tcpSocket);
    return;
  }
  pump->Run();
}

DWORD WINAPI PumpThread(LPVOID parameter) {
  const Start start = *static_cast<Start*>(parameter);
  delete static_cast<Start*>(parameter);
  if (start.config->tls == nullptr) {
    RunPump<BrowserStream>(*start.config, start.tcp, start.peer, nullptr);
    return 0;
  }
  // The certificate as it is now; a reload later is for later connections.
  SSL_CTX* tls = start.config->tls->ShareContext();
  if (tls == nullptr) {
    closesocket(start.tcp);
    return 0;
  }
  RunPump<SecureBrowserStream>(*start.config, start.tcp, start.peer, tls);
  return 0;
}

}  // namespace

bool StartWebPump(const WebPumpConfig& config, SOCKET tcpSocket, in_addr peer) {
  Start* start = new Start{&config, tcpSocket, peer};
  ThreadHandle thread;
  if (!thread.Start(PumpThread, start, false, kPumpStackBytes)) {
    delete start;
    closesocket(tcpSocket);
    return false;
  }
  thread.Detach();  // nobody waits for a pump; it ends with its connection
  return true;
}
