// One connection, top to bottom:
//
//   socket --recv--> RecieveThread --cut into records--Put--> packetQueue --Take--> SPSThread --+
//                                                                                               |
//   other connections' chats --roster--> outbox (straight, or queued)
//   -------------------------+--> socket
//
// StartConnection admits the client (per-address limit, session), builds the
// ClientConnection and starts both threads; from then on RecieveThread owns
// it (before, StartConnection does, and ends it itself when a thread cannot
// start). RecieveThread cuts the byte stream into records and queues each one.
// SPSThread is a loop over what it takes from the queue, one request at a
// time. Every write on the socket goes through the outbox under its send
// lock: the processing thread's replies and queued talk, and talk that a
// sender writes straight when the socket has room. When the client goes,
// its log-in deadline passes, or processing stops, RecieveThread tears
// down (TearDown, the one teardown of every connection): queue, session and
// outbox, then waits for SPSThread and for any sender still writing, and
// only then frees the record, which closes the socket with its handles.
#include "server/connection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "platform/console.h"
#include "platform/console_batch.h"
#include "platform/console_lines.h"
#include "platform/socket_wait.h"
#include "protocol/command_codes.h"
#include "protocol/feature_mask.h"
#include "protocol/message.h"
#include "protocol/presence_message.h"
#include "requests/dispatch.h"
#include "server/client_connection.h"
#include "server/fatal_error.h"
#include "server/header_text.h"
#include "server/kept_handover.h"
#include "server/packet_buffer.h"
#include "server/raw_packet.h"
#include "server/record_cutter.h"
#include "server/server_roster.h"
#include "session/pending_limiter.h"
#include "session/session_table.h"
#include "session/waiting_room.h"

namespace lines = console_lines;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TAV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_ADDRESS_SANITIZER 1
#endif
#endif

// Connection threads need little stack, so that thousands of them fit; the
// address sanitizer's checks make frames several times larger.
#if defined(TAV_ADDRESS_SANITIZER)
constexpr size_t kThreadStackSize = 1024 * 1024;
#else
constexpr size_t kThreadStackSize = 256 * 1024;
#endif

std::atomic<int> loginTimeoutSeconds{0};

// Connections over their address's limit of connections not logged in wait
// here for a place. Made on first use (after pendingLimiter, which another
// file makes) and never destroyed: its thread runs until the process ends.
WaitingRoom& LoginRoom() {
  static WaitingRoom& room = *new WaitingRoom(pendingLimiter, "", "connections waiting to log in");
  return room;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteSessionCount() {
  ConsoleWrite(lines::Line(lines::kSessCount + std::to_string(ServerRoster().Count())));
}

// Writes every talk message waiting for this connection, then reply when
// there is one. False when the connection has fallen behind: its peer did
// not take what was written within the send timeout.
bool SendOutbox(ClientConnection* connection, const Message* reply = nullptr) {
  return connection->outbox.WriteWaiting(reply);
}

// Tells the client of every friend noted in its outbox whose state differs
// from what it was last told: one MSG_PRESENCE each, with the state now.
// The processing thread alone runs it, so that the states it looks up are
// told in the order they were looked up.
// False when the connection has fallen behind.
bool TellPresence(ClientConnection* connection) {
  const std::vector<std::string> noted = connection->outbox.TakePresence();
  if (noted.empty()) return true;
  std::vector<Message> presence;
  for (const Roster::PresenceChange& change :
       ServerRoster().UntoldPresence(connection->socket.get(), noted))
    presence.push_back(PresenceMessage::Build(change.friendId, change.online));
  return presence.empty() || connection->outbox.WriteWaiting(presence);
}

// A console line: label, then bytes as HeaderText writes them. The room for
// the longest such line (every byte escaped) and the short lines said after
// it in the same text is made at once: one allocation for the text.
std::string HeaderLine(const char* label, const unsigned char* bytes, int limit) {
  constexpr size_t kRoom = 32 + 4 * Message::kRecordSize + 64;
  std::string line;
  line.reserve(kRoom);
  line += label;
  AppendHeaderText(line, bytes, limit);
  line += '\n';
  return line;
}

// The "Packet Recieved:" line of a received record: its header, never past
// it, so field data (passwords among it) never reaches the log.
std::string ReceivedLine(const unsigned char* bytes, int n) {
  return HeaderLine(lines::kReceived, bytes, n < Message::kHeaderSize ? n : Message::kHeaderSize);
}

std::string RespondLine(const Message& reply) {
  return HeaderLine(lines::kRespond, reply.GetBytes(), Message::kRecordSize);
}

// The console's "Respond:" line of a reply written from the echo queue.
void SayRespond(const Message& reply) { ConsoleWrite(RespondLine(reply)); }

// A reply behind a chat line still waiting for other nodes (echo, or reply
// when echo is null) waits its turn in the connection's echo queue, and
// whatever is ready there goes now. False when the connection has fallen
// behind.
bool HoldBack(ClientConnection* connection, std::unique_ptr<PendingEcho> echo,
              const Message& reply) {
  const bool first =
      echo != nullptr ? connection->echoes.Push(std::move(echo)) : connection->echoes.Push(reply);
  if (!SendOutbox(connection) || !connection->echoes.WriteReady(connection->outbox, SayRespond))
    return false;
  // An idle processing thread's wait learns of the line's deadline.
  if (first && !connection->echoes.Empty()) connection->packetEvent.Set();
  return true;
}

// Answers one request of the connection's: the check, the branch, the
// reply (in reply, sent when there is one; held back, and heldBack set,
// behind a chat line still waiting for other nodes). True when serving the
// connection stops. Only one thread at a time runs the requests of one
// connection, in the order they came: the processing thread (RunRequest),
// or the receive thread while the processing thread is idle
// (RunRequestHere). A chat line does not wait for the other nodes' answers
// (its echo waits for them instead); any other request waits until every
// echo before it is written.
bool Answer(ClientConnection* connection, const unsigned char* bytes, int length, Message& reply,
            bool& heldBack) {
  heldBack = false;
  const SOCKET clientSocket = connection->socket.get();
  LocalRoster& roster = ServerRoster();
  Message request;
  int result = CheckRequest(bytes, length, clientSocket, request, roster, &connection->ownSession);
  if (result > 0) {
    const uint32_t command = request.GetCommand();
    if (command != REQ_CHAT && command != 0 &&
        !connection->echoes.WriteAll(connection->outbox, SayRespond))
      return true;  // fallen behind
    // A log-in being checked keeps its place among the connections not
    // logged in longest (see PendingPool).
    const bool loggingIn = command == REQ_AUTH && !connection->loggedIn.load();
    if (loggingIn) roster.MarkLoggingIn(clientSocket, true);
    std::unique_ptr<PendingEcho> echo;
    result = StartRequest(request, clientSocket, reply, roster, &connection->ownSession,
                          &connection->packetEvent, echo);
    if (loggingIn && reply.GetCommand() != RES_AUTH_OK) roster.MarkLoggingIn(clientSocket, false);
    // A connection told it is logged in no longer counts as pending for
    // its address, before the client can act on the answer.
    if (result > 0 && reply.GetCommand() == RES_AUTH_OK && !connection->loggedIn.exchange(true)) {
      LoginRoom().Release(connection->peerAddress);
      metrics::ConnectionLoggedIn();
    }
    if (result > 0 && (echo != nullptr || !connection->echoes.Empty())) {
      heldBack = true;
      if (!HoldBack(connection, std::move(echo), reply)) result = -1;
    } else if (result > 0 && !SendOutbox(connection, &reply)) {
      // Talk messages, a sender's own among them, go first.
      result = -1;
    }
    // Kept lines follow the reply that turned them on.
    if (result > 0 && reply.GetCommand() == RES_FEATURES &&
        (FeatureMask::Read(reply) & FEATURE_KEPT_LINES) != 0 &&
        !HandKeptLines(connection->outbox, connection->ownSession.session().id))
      result = -1;
  } else if (result == 0) {
    reply.SetCommand(RES_ERROR);
    if (!connection->echoes.Empty()) {
      heldBack = true;
      if (!HoldBack(connection, nullptr, reply)) result = -1;
    } else if (!SendOutbox(connection, &reply)) {
      result = -1;
    }
  }
  return result < 0;
}

// The processing thread's request: "ADPing" said before it, "Respond:"
// after (a reply held back says it when written). True when serving stops.
bool RunRequest(ClientConnection* connection, const RawPacket& packet) {
  ConsoleWrite(lines::Line(lines::kADPing));
  Message reply;
  bool heldBack;
  const bool stop = Answer(connection, packet.data, packet.length, reply, heldBack);
  if (!heldBack) ConsoleWrite(RespondLine(reply));
  return stop;
}

// A request the receive thread runs itself. Its lines are the ones the two
// threads would say ("Packet Recieved:", "ADPing", "Respond:", and
// "SPSThread BLOCKED" for the processing thread, idle again, when serving
// goes on), in that order, but said once its sends are done and in one
// hand-over: a chat line waits for no console work on its way. (A line
// for a member on another node does not wait for that node: its echo is
// held back until the node answers, and says "Respond:" then.)
bool RunRequestHere(ClientConnection* connection, const unsigned char* bytes, int length) {
  ConsoleBatch batch;
  Message reply;
  bool heldBack;
  const bool stop = Answer(connection, bytes, length, reply, heldBack);
  std::string said = heldBack ? std::string() : RespondLine(reply);
  if (!stop) {
    said += lines::kBlocked;
    said += '\n';
  }
  ConsoleWrite(said);
  std::string first = ReceivedLine(bytes, length);
  first += lines::kADPing;
  first += '\n';
  batch.End(first);
  return stop;
}

// A chat line (or a block that would be read as one) waits for a recipient
// here only on locks held briefly: the receive thread may run it itself. (A
// recipient on another node of the cluster holds up its echo, not the line,
// and one who is away, with offline_lines on, holds it for the database
// statements that keep the line.)
bool RunsWithoutWaiting(const unsigned char* bytes, int n) {
  Message m;
  m.Assign(bytes, n);
  const uint32_t command = m.GetCommand();
  return command == REQ_CHAT || command == 0;
}

// Logs each record and runs it here when the processing thread is idle
// (a chat line only), else queues it; false when processing has ended.
bool QueueRecords(ClientConnection* connection, std::vector<std::string>& records) {
  bool processing = true;
  for (const std::string& record : records) {
    const int n = static_cast<int>(record.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
    if (RunsWithoutWaiting(bytes, n) && connection->packetQueue.TryRunHere()) {
      if (RunRequestHere(connection, bytes, n))
        connection->packetQueue.HandOverStop();  // the processing thread ends it
      continue;
    }
    ConsoleWrite(ReceivedLine(bytes, n));
    processing = connection->packetQueue.Put(RawPacket(n, bytes));
    if (!processing) break;
  }
  records.clear();
  return processing;
}

// The end of every connection, on the thread that owns it: the receive
// thread once its loop ends (said is true: each step is told on the
// console), or the accepting thread for a connection whose threads did not
// both start (nothing is said). The queue goes first, which ends a
// processing thread that runs; then the session and the outbox leave the
// roster together; then, once the processing thread has ended and no sender
// writes any more, the record is freed and its socket closed, so a message
// never reaches a later connection given the same descriptor.
void TearDown(std::unique_ptr<ClientConnection> connection, bool said) {
  if (said) {
    char address[32];
    // Written out rather than %p, whose form differs between C libraries.
    std::snprintf(address, sizeof address, "0x%" PRIxPTR,
                  reinterpret_cast<uintptr_t>(connection.get()));
    ConsoleWrite(lines::Line(lines::kClosing + std::string(address)));
    connection->packetQueue.Destroy(
        [] { ConsoleWrite(lines::Line(lines::kBufferDestroyed) + "\n"); });
  } else {
    connection->packetQueue.Destroy([] {});
  }

  metrics::ConnectionClosed(connection->seated, connection->loggedIn.load());
  ServerRoster().Leave(connection->socket.get(), connection->ownSession);
  if (!connection->loggedIn.load()) LoginRoom().Release(connection->peerAddress);
  if (said) {
    ConsoleWrite(lines::Line(lines::kSessionDeleted) + "\n");
    ConsoleWrite(lines::Line(lines::kWaitSps));
  }

  if (connection->spsThreadHandle.started()) connection->spsThreadHandle.Wait();
  connection->outbox.WaitForSenders();  // a sender may still write on the socket
  connection.reset();                   // closes the socket
  if (said) ConsoleWrite(lines::Line(lines::kConnectionClosed));
}

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Cut-off peers are told on standard error (rate-limited there).
void ReportFallenBehind(ClientConnection* connection) {
  Session session;
  const bool found = ServerRoster().FindSession(connection->socket.get(), session);
  metrics::FellBehind(connection->peerAddress,
                      found && session.authenticated == 1 ? std::string(session.id) : std::string(),
                      Outbox::SendTimeout());
}

}  // namespace

DWORD WINAPI RecieveThread(LPVOID parameter) {
  // The record is this thread's from its first step; TearDown frees it.
  std::unique_ptr<ClientConnection> owner(static_cast<ClientConnection*>(parameter));
  ClientConnection* connection = owner.get();
  WriteSessionCount();

  unsigned char area[Message::kRecordSize];
  RecordCutter cutter;
  std::vector<std::string> records;
  while (!connection->spsThreadHandle.HasEnded()) {
    // Receive blocks without a bound unless a record is held or the log-in
    // deadline is still ahead.
    const int64_t now = NowMs();
    int64_t waitMs = cutter.WaitMs(now);
    if (connection->loginDeadlineMs != 0 && !connection->loggedIn.load()) {
      const int64_t left = connection->loginDeadlineMs - now;
      if (left <= 0) {
        metrics::StrangerClosed(metrics::StrangerClose::kTimeout);
        break;
      }
      if (waitMs < 0 || left < waitMs) waitMs = left;
    }
    if (waitMs >= 0) {
      const int ready = WaitForReadable(connection->socket.get(), waitMs);
      if (ready < 0) break;
      if (ready == 0) {
        cutter.Expire(NowMs(), records);
        if (!QueueRecords(connection, records)) break;
        continue;
      }
    }
    const int n = recv(connection->socket.get(), reinterpret_cast<char*>(area), sizeof area, 0);
    if (n <= 0) break;
    cutter.Take(area, n, NowMs(), records);
    if (!QueueRecords(connection, records)) break;  // processing has ended
  }

  TearDown(std::move(owner), true);
  return 0;
}

DWORD WINAPI SPSThread(LPVOID parameter) {
  auto* connection = static_cast<ClientConnection*>(parameter);
  WriteSessionCount();

  // Set once "SPSThread BLOCKED" is said for the wait in progress: talk
  // written while idle does not end that wait.
  bool waiting = false;
  bool stopped = false;  // the check or the dispatcher said stop
  for (;;) {
    RawPacket packet;
    const PacketQueue::Work work =
        connection->packetQueue.Take(connection->outbox, connection->echoes, packet, waiting);
    if (work == PacketQueue::Work::kGone) break;
    if (work == PacketQueue::Work::kNothingYet) {
      ConsoleWrite(lines::Line(lines::kBlocked));
      waiting = true;
      continue;
    }
    if (work == PacketQueue::Work::kTalk || work == PacketQueue::Work::kEchoes) {
      if (SendOutbox(connection) && connection->echoes.WriteReady(connection->outbox, SayRespond) &&
          TellPresence(connection))
        continue;
      stopped = true;  // fallen behind
      break;
    }
    waiting = false;
    if (work == PacketQueue::Work::kStop) {
      stopped = true;
      break;
    }
    // Presence noted before the request was taken goes out before its reply.
    if (!TellPresence(connection)) {
      stopped = true;  // fallen behind
      break;
    }
    if (RunRequest(connection, packet)) {
      stopped = true;
      break;
    }
  }

  // The echoes of lines still waiting for other nodes go out first, once
  // they are answered (a client that sent its last lines and shut its
  // sending side still reads them).
  if (!connection->outbox.FellBehind()) connection->echoes.WriteAll(connection->outbox, SayRespond);
  // Nothing more is accepted for this connection: senders now see it
  // unreached. What was accepted before still goes out, as its senders were
  // told; the socket stays open until this thread has ended.
  connection->outbox.Close();
  SendOutbox(connection);
  // A peer that fell behind gets nothing more: what its socket still holds
  // is dropped when it closes, so it never reads a line later than promised.
  if (connection->outbox.FellBehind()) {
    ReportFallenBehind(connection);
    connection->socket.DiscardUnsentOnClose();
  }
  // A connection whose processing stopped is closed now rather than at its
  // client's next send: the shutdown wakes the receive thread.
  if (stopped) connection->socket.Shutdown();
  connection->packetQueue.StopTaking();
  ConsoleWrite(lines::Line(lines::kSpsDestroyed));
  return 0;
}

void SetLoginTimeout(int seconds) { loginTimeoutSeconds.store(seconds); }

namespace {

// Starts a connection that holds a place of its address: its session, its
// record and its threads. arrivedMs is when it was accepted, from which its
// log-in deadline runs.
void BeginConnection(SOCKET clientSocket, in_addr peer, int64_t arrivedMs) {
  SocketHandle socket(clientSocket);
  LocalRoster& roster = ServerRoster();
  Session session;
  session.socket = clientSocket;
  session.peerAddress = peer.s_addr;

  auto connection = std::make_unique<ClientConnection>();
  connection->socket = std::move(socket);
  connection->peerAddress = peer.s_addr;
  // A place among the connections not logged in yet (the one that waited
  // longest goes when they are all taken); every seat a logged-in member's
  // leaves the client without a session.
  uint32_t evicted = 0;
  const bool added = roster.Join(session, connection->ownSession, &evicted);
  connection->seated = added;
  metrics::ConnectionOpened(added, ServerPendingPool().Seats());
  if (evicted != 0) metrics::PendingEvicted(evicted);
  const int timeout = loginTimeoutSeconds.load();
  if (timeout > 0) connection->loginDeadlineMs = arrivedMs + int64_t{timeout} * 1000;

  if (!connection->packetLock.Create()) FatalError("CreateMutex()PB error");
  if (!connection->packetQueue.Create()) FatalError("CreateEvent()PB room error");

  ConsoleWrite(lines::Line(lines::kConnected));
  WriteSessionCount();

  if (!connection->packetEvent.Create(true, true)) FatalError("CreateEvent()PB error");
  if (!connection->outbox.Create(&connection->packetEvent, clientSocket))
    FatalError("CreateMutex()outbox error");
  if (!connection->echoes.Create()) FatalError("CreateMutex()echo queue error");
  roster.Open(clientSocket, &connection->outbox);

  const bool spsStarted =
      connection->spsThreadHandle.Start(SPSThread, connection.get(), false, kThreadStackSize);
  // Nobody waits on the receive thread; it ends on its own, and its handle
  // goes here, never in the record it frees. Both run on the process's pool
  // of reusable threads, so a connection costs no thread's birth and death.
  PooledThreadHandle receiveThread;
  const bool receiveStarted =
      spsStarted && receiveThread.Start(RecieveThread, connection.get(), true, kThreadStackSize);
  if (!receiveStarted) {
    // Out of threads ends this connection, not the server.
    std::fprintf(stderr, "cannot start a thread for a connection from %s: %s; closing it\n",
                 AddressText(peer).c_str(), std::strerror(errno));
    TearDown(std::move(connection), false);
    return;
  }
  // The receive thread owns the record from its first step; it starts now.
  connection.release();
  receiveThread.Resume();
}

}  // namespace

void StartConnection(SOCKET clientSocket, in_addr peer) {
  const int64_t now = NowMs();
  const int timeout = loginTimeoutSeconds.load();
  const int64_t deadline = timeout > 0 ? now + int64_t{timeout} * 1000 : 0;
  switch (LoginRoom().Enter(clientSocket, peer, now, deadline, BeginConnection)) {
    case WaitingRoom::Arrival::kStart:
      BeginConnection(clientSocket, peer, now);
      break;
    case WaitingRoom::Arrival::kClosed:
      metrics::StrangerClosed(metrics::StrangerClose::kPerAddress);
      break;
    case WaitingRoom::Arrival::kWaiting:
      break;
  }
}

void StartWaitingRoom(int waitingPerAddress, int waiting) {
  if (!LoginRoom().Create()) FatalError("CreateMutex() error");
  LoginRoom().SetBounds(waitingPerAddress, waiting);
  if (!LoginRoom().StartThread()) FatalError("waiting room thread error");
}
