// One connection, top to bottom:
//
//   socket --recv--> RecieveThread --Push--> packetBuffer --Pop--> SPSThread --send--> socket
//                                                        outbox --'   (talk messages)
//
// StartConnection builds the ClientConnection and starts both threads; from
// then on RecieveThread owns it. SPSThread takes one request at a time and is
// the only writer of the socket. When the client goes (or processing stops),
// RecieveThread tears down: queue, session and outbox, then waits for
// SPSThread, and only then closes the socket, the handles and the record.
#include "server/connection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/mutex_handle.h"
#include "platform/socket_wait.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "protocol/tav_protocol.h"
#include "server/client_connection.h"
#include "server/fatal_error.h"
#include "server/header_text.h"
#include "server/packet_buffer.h"
#include "server/raw_packet.h"
#include "server/record_cutter.h"
#include "session/outbox_table.h"
#include "session/pending_limiter.h"
#include "session/session_table.h"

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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteSessionCount() {
  int count;
  {
    MutexLock hold(sessionLock);
    count = sessionTable.Count();
  }
  ConsoleWrite("Sess_Count : " + std::to_string(count) + "\n");
}

void SendMessage(SOCKET s, const Message& message) {
  send(s, message.GetBytes(), message.GetWireLength(), 0);
}

// Writes every talk message waiting for this connection.
void SendOutbox(ClientConnection* connection) {
  Message talk;
  while (connection->outbox->Pop(talk)) SendMessage(connection->clientSocket, talk);
}

// Logs and queues one record; false when processing has ended.
bool QueueRecord(ClientConnection* connection, const std::string& record) {
  const int n = static_cast<int>(record.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  const int shown = n < Message::kHeaderSize ? n : Message::kHeaderSize;
  ConsoleWrite("Packet Recieved:" + HeaderText(bytes, shown) + "\n");
  RawPacket* packet = new RawPacket(n, bytes);
  // A full queue holds the client back through TCP until the processing
  // thread has taken packets, or has ended.
  bool processing = true;
  WaitForSingleObject(connection->packetLock, INFINITE);
  while (connection->packetBuffer->Size() >= ClientConnection::kQueueBound) {
    ResetEvent(connection->roomEvent);
    ReleaseMutex(connection->packetLock);
    if (connection->processingEnded.load()) {
      processing = false;
      WaitForSingleObject(connection->packetLock, INFINITE);
      break;
    }
    WaitForSingleObject(connection->roomEvent, INFINITE);
    WaitForSingleObject(connection->packetLock, INFINITE);
  }
  if (processing) connection->packetBuffer->Push(*packet);
  ReleaseMutex(connection->packetLock);
  SetEvent(connection->packetEvent);
  delete packet;
  return processing;
}

bool QueueRecords(ClientConnection* connection, std::vector<std::string>& records) {
  bool processing = true;
  for (const std::string& record : records) {
    processing = QueueRecord(connection, record);
    if (!processing) break;
  }
  records.clear();
  return processing;
}

}  // namespace

DWORD WINAPI RecieveThread(LPVOID parameter) {
  auto* connection = static_cast<ClientConnection*>(parameter);
  WriteSessionCount();

  RecordCutter cutter;
  std::vector<std::string> records;
  unsigned char area[Message::kRecordSize];
  while (WaitForSingleObject(connection->spsThreadHandle, 0) == WAIT_TIMEOUT) {
    // Receive blocks without a bound unless a record is held or the log-in
    // deadline is still ahead.
    const int64_t now = NowMs();
    int64_t waitMs = cutter.WaitMs(now);
    if (connection->loginDeadlineMs != 0 && !connection->loggedIn.load()) {
      const int64_t left = connection->loginDeadlineMs - now;
      if (left <= 0) break;
      if (waitMs < 0 || left < waitMs) waitMs = left;
    }
    if (waitMs >= 0) {
      const int ready = WaitForReadable(connection->clientSocket, waitMs);
      if (ready < 0) break;
      if (ready == 0) {
        cutter.Expire(NowMs(), records);
        if (!QueueRecords(connection, records)) break;
        continue;
      }
    }
    const int n = recv(connection->clientSocket, area, sizeof area, 0);
    if (n <= 0) break;
    cutter.Take(area, n, NowMs(), records);
    if (!QueueRecords(connection, records)) break;
  }

  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(connection));
  ConsoleWrite(std::string("Closing:") + address + "\n");

  WaitForSingleObject(connection->packetLock, INFINITE);
  delete connection->packetBuffer;
  connection->packetBuffer = nullptr;
  ReleaseMutex(connection->packetLock);
  ConsoleWrite("Packet Buffer Destroyed\n\n");

  SetEvent(connection->packetEvent);

  {
    // The session and the outbox leave together, before the socket closes.
    MutexLock hold(sessionLock);
    sessionTable.RemoveBySocket(connection->clientSocket);
    outboxTable.Unregister(connection->clientSocket);
  }
  ConsoleWrite("Session Deleted\n\n");

  ConsoleWrite("Wait until SPSThread die\n");
  WaitForSingleObject(connection->spsThreadHandle, INFINITE);
  CloseHandle(connection->spsThreadHandle);
  if (!connection->loggedIn.load()) pendingLimiter.Release(connection->peerAddress);

  closesocket(connection->clientSocket);
  CloseHandle(connection->packetLock);
  CloseHandle(connection->packetEvent);
  CloseHandle(connection->roomEvent);
  delete connection->outbox;
  delete connection;
  ConsoleWrite("Connection Closed\n");
  return 0;
}

DWORD WINAPI SPSThread(LPVOID parameter) {
  auto* connection = static_cast<ClientConnection*>(parameter);
  const SOCKET clientSocket = connection->clientSocket;
  WriteSessionCount();

  int result = 0;
  while (result >= 0) {
    result = 0;
    WaitForSingleObject(connection->packetLock, INFINITE);
    if (connection->packetBuffer == nullptr) {
      ReleaseMutex(connection->packetLock);
      break;
    }
    if (connection->packetBuffer->Size() == 0) {
      // Reset only while holding packetLock (and the outbox's lock), so a
      // packet or talk message that comes after sets the event again.
      const bool idle = connection->outbox->ResetWakeIfEmpty();
      ReleaseMutex(connection->packetLock);
      if (!idle) {
        SendOutbox(connection);
        continue;
      }
      ConsoleWrite("SPSThread BLOCKED\n");
      WaitForSingleObject(connection->packetEvent, INFINITE);
      continue;
    }
    RawPacket* packet = new RawPacket;
    connection->packetBuffer->Pop(*packet);
    ReleaseMutex(connection->packetLock);
    SetEvent(connection->roomEvent);

    Message* reply = new Message;
    ConsoleWrite("ADPing\n");
    Message request;
    result = CheckRequest(packet->data, packet->length, clientSocket, request, sessionTable);
    if (result > 0) {
      result = DispatchRequest(request, clientSocket, *reply, sessionTable);
      if (result > 0) {
        SendOutbox(connection);  // talk messages, a sender's own among them, go first
        SendMessage(clientSocket, *reply);
      }
    } else if (result == 0) {
      reply->SetCommand(RES_ERROR);
      SendOutbox(connection);
      SendMessage(clientSocket, *reply);
    }
    if (result > 0 && reply->GetCommand() == RES_AUTH_OK && !connection->loggedIn.exchange(true))
      pendingLimiter.Release(connection->peerAddress);
    ConsoleWrite("Respond:" + HeaderText(reply->GetBytes(), Message::kRecordSize) + "\n");
    delete packet;
    delete reply;
  }

  // A connection whose processing stopped is closed now rather than at its
  // client's next send: the shutdown wakes the receive thread.
  if (result < 0) shutdown(clientSocket, SD_BOTH);
  // Nothing more goes out on this connection: senders now see it unreached.
  connection->outbox->Close();
  connection->processingEnded.store(true);
  SetEvent(connection->roomEvent);
  ConsoleWrite("SPSThread Destroyed\n");
  return 0;
}

void SetLoginTimeout(int seconds) { loginTimeoutSeconds.store(seconds); }

namespace {

// Ends a connection whose threads did not both start, on the accepting
// thread: a processing thread that runs is stopped and waited for first.
void EndUnstartedConnection(ClientConnection* connection, HANDLE spsThread) {
  if (spsThread != nullptr) {
    WaitForSingleObject(connection->packetLock, INFINITE);
    delete connection->packetBuffer;
    connection->packetBuffer = nullptr;
    ReleaseMutex(connection->packetLock);
    SetEvent(connection->packetEvent);
    WaitForSingleObject(spsThread, INFINITE);
    CloseHandle(spsThread);
  }
  {
    MutexLock hold(sessionLock);
    sessionTable.RemoveBySocket(connection->clientSocket);
    outboxTable.Unregister(connection->clientSocket);
  }
  if (!connection->loggedIn.load()) pendingLimiter.Release(connection->peerAddress);
  closesocket(connection->clientSocket);
  CloseHandle(connection->packetLock);
  CloseHandle(connection->packetEvent);
  CloseHandle(connection->roomEvent);
  delete connection->packetBuffer;
  delete connection->outbox;
  delete connection;
}

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

void StartConnection(SOCKET clientSocket, in_addr peer) {
  bool report = false;
  if (!pendingLimiter.TryAdmit(peer.s_addr, NowMs(), &report)) {
    if (report) {
      std::fprintf(stderr, "%s has too many connections not logged in; closing new ones\n",
                   AddressText(peer).c_str());
    }
    closesocket(clientSocket);
    return;
  }
  Session session;
  session.socket = clientSocket;
  session.peerAddress = peer.s_addr;
  {
    MutexLock hold(sessionLock);
    sessionTable.Add(session);  // a full table leaves the client without a session
  }

  auto* connection = new ClientConnection;
  connection->clientSocket = clientSocket;
  connection->peerAddress = peer.s_addr;
  const int timeout = loginTimeoutSeconds.load();
  if (timeout > 0) connection->loginDeadlineMs = NowMs() + int64_t{timeout} * 1000;

  connection->packetLock = CreateMutexA(nullptr, FALSE, nullptr);
  if (connection->packetLock == nullptr) FatalError("CreateMutex()PB error");

  connection->packetBuffer = new PacketBuffer;

  ConsoleWrite("connected\n");
  WriteSessionCount();

  connection->packetEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  connection->roomEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  connection->outbox = new Outbox;
  if (!connection->outbox->Create(connection->packetEvent)) FatalError("CreateMutex()PB error");
  {
    MutexLock hold(sessionLock);
    outboxTable.Register(clientSocket, connection->outbox);
  }

  const HANDLE spsThread =
      CreateThread(nullptr, kThreadStackSize, SPSThread, connection, 0, nullptr);
  connection->spsThreadHandle = spsThread;
  const HANDLE receiveThread =
      spsThread == nullptr ? nullptr
                           : CreateThread(nullptr, kThreadStackSize, RecieveThread, connection,
                                          CREATE_SUSPENDED, nullptr);
  if (receiveThread == nullptr) {
    // Out of threads ends this connection, not the server.
    std::fprintf(stderr, "cannot start a thread for a connection from %s: %s; closing it\n",
                 AddressText(peer).c_str(), std::strerror(errno));
    EndUnstartedConnection(connection, spsThread);
    return;
  }
  connection->receiveThreadHandle = receiveThread;
  ResumeThread(receiveThread);
  // From here on the record may already be gone. Nobody waits on the
  // receive thread; it ends on its own.
  CloseHandle(receiveThread);
}
