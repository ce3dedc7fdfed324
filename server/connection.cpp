// One connection, top to bottom:
//
//   socket --recv--> RecieveThread --Put--> packetBuffer --Take--> SPSThread --+
//                                                                             |
//   other connections' chats --Deliver--> outbox (straight, or queued) -------+--> socket
//
// StartConnection builds the ClientConnection and starts both threads; from
// then on RecieveThread owns it. SPSThread is a loop over what it takes from
// the queue, one request at a time. Every write on the socket goes through
// the outbox under its send lock: the processing thread's replies and queued
// talk, and talk that a sender writes straight when the socket has room.
// When the client goes (or processing stops), RecieveThread tears down:
// queue, session and outbox, then waits for SPSThread and for any sender
// still writing, and only then closes the socket and frees the record with
// its handles.
#include "server/connection.h"

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/mutex_handle.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "protocol/tav_protocol.h"
#include "server/client_connection.h"
#include "server/fatal_error.h"
#include "server/packet_buffer.h"
#include "server/raw_packet.h"
#include "session/outbox_table.h"
#include "session/session_table.h"

namespace {

void WriteSessionCount() {
  int count;
  {
    ReaderLock hold(sessionLock);
    count = sessionTable.Count();
  }
  ConsoleWrite("Sess_Count : " + std::to_string(count) + "\n");
}

// Bytes as text: up to the first zero byte, at most limit bytes.
std::string AsText(const unsigned char* bytes, int limit) {
  int n = 0;
  while (n < limit && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Writes every talk message waiting for this connection, then reply when
// there is one.
void SendOutbox(ClientConnection* connection, const Message* reply = nullptr) {
  connection->outbox.WriteWaiting(reply);
}

}  // namespace

DWORD WINAPI RecieveThread(LPVOID parameter) {
  auto* connection = static_cast<ClientConnection*>(parameter);
  WriteSessionCount();

  unsigned char area[Message::kRecordSize];
  while (!connection->spsThreadHandle.HasEnded()) {
    const int n = recv(connection->clientSocket, area, sizeof area, 0);
    if (n <= 0) break;
    const int shown = n < Message::kHeaderSize ? n : Message::kHeaderSize;
    ConsoleWrite("Packet Recieved:" + AsText(area, shown) + "\n");
    if (!connection->packetBuffer.Put(RawPacket(n, area))) break;  // processing has ended
  }

  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(connection));
  ConsoleWrite(std::string("Closing:") + address + "\n");

  connection->packetBuffer.Destroy([] { ConsoleWrite("Packet Buffer Destroyed\n\n"); });

  {
    // The session and the outbox leave together, before the socket closes.
    MutexLock hold(sessionLock);
    sessionTable.RemoveBySocket(connection->clientSocket);
    outboxTable.Unregister(connection->clientSocket);
  }
  ConsoleWrite("Session Deleted\n\n");

  ConsoleWrite("Wait until SPSThread die\n");
  connection->spsThreadHandle.Wait();
  connection->outbox.WaitForSenders();  // a sender may still write on the socket

  closesocket(connection->clientSocket);
  delete connection;
  ConsoleWrite("Connection Closed\n");
  return 0;
}

DWORD WINAPI SPSThread(LPVOID parameter) {
  auto* connection = static_cast<ClientConnection*>(parameter);
  const SOCKET clientSocket = connection->clientSocket;
  WriteSessionCount();

  // Set once "SPSThread BLOCKED" is said for the wait in progress: talk
  // written while idle does not end that wait.
  bool waiting = false;
  for (;;) {
    RawPacket packet;
    const PacketQueue::Work work =
        connection->packetBuffer.Take(connection->outbox, packet, waiting);
    if (work == PacketQueue::Work::kGone) break;
    if (work == PacketQueue::Work::kNothingYet) {
      ConsoleWrite("SPSThread BLOCKED\n");
      waiting = true;
      continue;
    }
    if (work == PacketQueue::Work::kTalk) {
      SendOutbox(connection);
      continue;
    }
    waiting = false;

    Message reply;
    ConsoleWrite("ADPing\n");
    Message request;
    int result = CheckRequest(packet.data, packet.length, clientSocket, request, sessionTable);
    if (result > 0) {
      result = DispatchRequest(request, clientSocket, reply, sessionTable);
      // Talk messages, a sender's own among them, go first.
      if (result > 0) SendOutbox(connection, &reply);
    } else if (result == 0) {
      reply.SetCommand(RES_ERROR);
      SendOutbox(connection, &reply);
    }
    ConsoleWrite("Respond:" + AsText(reply.GetBytes(), Message::kRecordSize) + "\n");
    if (result < 0) break;
  }

  // Nothing more is accepted for this connection: senders now see it
  // unreached. What was accepted before still goes out, as its senders were
  // told; the socket stays open until this thread has ended.
  connection->outbox.Close();
  SendOutbox(connection);
  connection->packetBuffer.StopTaking();
  ConsoleWrite("SPSThread Destroyed\n");
  return 0;
}

void StartConnection(SOCKET clientSocket) {
  auto* connection = new ClientConnection;
  connection->clientSocket = clientSocket;

  if (!connection->packetLock.Create()) FatalError("CreateMutex()PB error");
  if (!connection->packetBuffer.Create()) FatalError("CreateMutex()PB error");

  ConsoleWrite("connected\n");
  WriteSessionCount();

  if (!connection->packetEvent.Create(true, true)) FatalError("CreateMutex()PB error");
  if (!connection->outbox.Create(&connection->packetEvent, clientSocket))
    FatalError("CreateMutex()PB error");
  {
    MutexLock hold(sessionLock);
    outboxTable.Register(clientSocket, &connection->outbox);
  }

  const bool spsStarted = connection->spsThreadHandle.Start(SPSThread, connection, false);
  // Nobody waits on the receive thread; it ends on its own, and its handle
  // closes here, never in the record it frees.
  ThreadHandle receiveThread;
  const bool receiveStarted = receiveThread.Start(RecieveThread, connection, true);
  if (receiveStarted) receiveThread.Resume();

  // From here on the record may already be gone.
  if (!receiveStarted) FatalError("RecieveThread error");
  if (!spsStarted) FatalError("SPSThread error");
}
