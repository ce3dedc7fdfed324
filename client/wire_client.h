// WireClient: one TCP connection to the server, seen as a stream of whole
// Messages. It sends one request at a time and waits, with a time limit, for
// the reply that belongs to it; talk messages the server relays meanwhile, or
// at any other time, are queued for the caller. Replies are matched by kind
// and by the param this client stamps on every request but the log-in, so a
// reply that arrives after its request timed out is dropped, not taken for
// the next one. Owns the socket. One thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "client/message_framer.h"
#include "client/tls_channel.h"
#include "platform/win32.h"
#include "protocol/message.h"

class WireClient {
 public:
  enum class Status { kOk, kTimeout, kClosed, kFailed };

  WireClient() = default;
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // Speak TLS on the connections made from now on, checking the server's
  // certificate against caFile (empty: the system's trust store) and host.
  void UseTls(const std::string& caFile) {
    tlsWanted_ = true;
    caFile_ = caFile;
  }

  // Resolves host to IPv4 addresses and connects to the first that answers
  // within timeoutMs. A connection already open is closed first.
  bool Connect(const std::string& host, const std::string& port, int timeoutMs, std::string* error);
  void Close();
  bool IsConnected() const { return socket_ != INVALID_SOCKET; }
  // For poll(); INVALID_SOCKET (-1 on POSIX) when not connected. With TLS, ReadAvailable() leaves
  // nothing decrypted behind, so polling this after it is enough.
  SOCKET Descriptor() const { return socket_; }

  // Sends *request (its param stamped, except for a log-in) and waits up to
  // timeoutMs for its reply. kOk fills *reply; otherwise *error says why.
  Status Exchange(Message* request, int timeoutMs, Message* reply, std::string* error);

  // Sends *request with a param stamped and waits for nothing: for a request
  // whose answer (if any) comes as an unasked message. False with *error
  // when the send failed.
  bool SendOnly(Message* request, std::string* error);

  // Reads what the socket holds now without waiting. kClosed once the
  // server has closed the connection (what came before it is still queued).
  Status ReadAvailable(std::string* error);

  // The oldest queued unasked message (MSG_TALK, MSG_PRESENCE, MSG_KEPT, or the
  // RES_FEATURES that answers a SendOnly request); false when none is queued.
  bool PopTalk(Message* talk);
  bool HasTalk() const { return !talk_.empty(); }

  // Replies that came with no request waiting for them.
  int DroppedReplies() const { return droppedReplies_; }

  // Whether reply can answer request (a RES_ERROR answers any request).
  static bool Answers(const Message& request, const Message& reply);

 private:
  enum class Chunk { kData, kNone, kClosed, kFailed };
  // One read from the socket or the TLS session; kNone when nothing is
  // there now, with *waitFor the poll events to wait for.
  Chunk ReadChunk(unsigned char* buffer, size_t size, size_t* got, short* waitFor,
                  std::string* error);
  bool SendWhole(const Message& message, std::string* error);
  // Moves every whole message the framer holds into the talk queue or, the
  // first that answers *waiting, into *reply. True when *reply was filled.
  bool Route(const Message* waiting, Message* reply);
  int NextParam();

  SOCKET socket_ = INVALID_SOCKET;
  bool tlsWanted_ = false;
  std::string caFile_;
  std::unique_ptr<TlsChannel> tls_;  // while connected with TLS
  MessageFramer framer_;
  std::deque<Message> talk_;
  int lastParam_ = 0;
  int droppedReplies_ = 0;
};
