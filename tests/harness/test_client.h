// TestClient: one protocol client over a real TCP connection to
// 127.0.0.1:port, as the tests' stand-in for a member's program.
//
// Reads take whole messages from the byte stream: the 32-byte header, then
// as many field bytes as its count and length slots announce. A header that
// announces more than the 100-byte record (or a count outside 0..13) fails
// the test. Every read is bounded by its timeout; the client keeps bytes
// that arrived past a message for the next read. One thread uses a client
// at a time. The destructor closes the connection.
//
//   TestClient client(server.Port());
//   ASSERT_TRUE(client.Connected());
//   EXPECT_EQ(client.Login("abc", "secret"), RES_AUTH_OK);
//   client.Send(MakeRequest(REQ_INFO, 5));
//   std::optional<Message> reply = client.Read();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/message.h"

typedef struct ssl_st SSL;

class TestClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // Connects at once; a failure to connect is a test failure.
  explicit TestClient(int port);
  // Not connected; call Connect() later.
  TestClient() = default;
  ~TestClient();
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&& other) noexcept;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port; false (and errno kept) when it fails. With
  // report_failure, a failure is also a test failure. A receive_buffer
  // above 0 sets SO_RCVBUF first: a client that does not read then holds
  // the server's replies back sooner. from_address, when given, is the
  // local IPv4 address to connect from (any of 127.0.0.0/8 will do).
  bool Connect(int port, bool report_failure = true, int receive_buffer = 0,
               const char* from_address = nullptr);
  // Connects to 127.0.0.1:port and runs a TLS handshake that checks the
  // server's certificate against caFile and the name host. False when
  // either fails; with report_failure also a test failure. Reads and sends
  // then go through TLS; Fd() is the TCP socket.
  bool ConnectTls(int port, const std::string& caFile, const std::string& host = "localhost",
                  bool report_failure = true);
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The local port of the connection (to find it in /proc tables).
  int LocalPort() const;

  // Sends exactly the message's wire length in one send call.
  bool Send(const Message& message);
  // Sends the bytes in one send call.
  bool SendRaw(const std::string& bytes);

  // The next whole message, or nothing at the deadline or when the
  // connection ends first.
  std::optional<Message> Read(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Exactly n bytes, or nothing at the deadline or at the end of the stream.
  std::optional<std::string> ReadRawExactly(size_t n,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when no byte arrives within ms (a closed stream sends none). The
  // one place where waiting out a time is the test.
  bool ExpectSilence(int ms);
  // Waits until the server closes the connection (end of stream or reset);
  // bytes that arrive meanwhile are kept for reads.
  bool WaitForClose(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True once the end of the stream has been seen.
  bool PeerClosed() const { return peer_closed_; }
  // Bytes received and not yet taken by a read.
  size_t Pending() const { return pending_.size(); }

  // Ends the sending direction (the server's receive sees the end of the
  // stream) and keeps reading possible.
  bool ShutdownWrite();
  void Close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly shutdown.
  void Abort();

  // Sends REQ_AUTH with id and password as fields 0 and 1; the reply's
  // command, or nothing when no reply came.
  std::optional<uint32_t> Login(const std::string& id, const std::string& password,
                                std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  // Receives into pending_ until it holds n bytes; false at the deadline or
  // the end of the stream.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline);

  // One read or write of the stream, through TLS when it is on: like
  // recv/send, -1 with errno EAGAIN when TLS needs the other direction.
  long ReceiveSome(char* buffer, size_t size);
  long SendSome(const char* bytes, size_t size);

  int fd_ = -1;
  SSL* ssl_ = nullptr;  // with ConnectTls; owned
  bool peer_closed_ = false;
  std::string pending_;
};
