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
    MutexLock hold(sessionLock);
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

void SendMessage(SOCKET s, const Message& message) {
  send(s, reinterpret_cast<const char*>(message.GetBytes()), message.GetWireLength(), 0);
}

// Writes every talk message waiting for this connection.
void SendOutbox(ClientConnection* connection) {
  Message talk;
  while (connection->outbox->Pop(talk)) SendMessage(connection->clientSocket, talk);
}

}  // namespace

DWORD WINAPI RecieveThread(LPVOID parameter) {
  auto* connection = static_cast<ClientConnection*>(parameter);
  WriteSessionCount();

  unsigned char area[Message::kRecordSize];
  while (WaitForSingleObject(connection->spsThreadHandle, 0) == WAIT_TIMEOUT) {
    const int n = recv(connection->clientSocket, reinterpret_cast<char*>(area), sizeof area, 0);
    if (n <= 0) break;
    const int shown = n < Message::kHeaderSize ? n : Message::kHeaderSize;
    ConsoleWrite("Packet Recieved:" + AsText(area, shown) + "\n");

    RawPacket* packet = new RawPacket(n, area);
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
    if (!processing) break;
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
    ConsoleWrite("Respond:" + AsText(reply->GetBytes(), Message::kRecordSize) + "\n");
    delete packet;
    delete reply;
  }

  // Nothing more goes out on this connection: senders now see it unreached.
  connection->outbox->Close();
  connection->processingEnded.store(true);
  SetEvent(connection->roomEvent);
  ConsoleWrite("SPSThread Destroyed\n");
  return 0;
}

void StartConnection(SOCKET clientSocket) {
  auto* connection = new ClientConnection;
  connection->clientSocket = clientSocket;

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

  const HANDLE spsThread = CreateThread(nullptr, 0, SPSThread, connection, 0, nullptr);
  connection->spsThreadHandle = spsThread;
  const HANDLE receiveThread =
      CreateThread(nullptr, 0, RecieveThread, connection, CREATE_SUSPENDED, nullptr);
  connection->receiveThreadHandle = receiveThread;
  if (receiveThread != nullptr) ResumeThread(receiveThread);

  // From here on the record may already be gone: only the returned handles
  // are used.
  if (receiveThread == nullptr) FatalError("RecieveThread error");
  if (spsThread == nullptr) FatalError("SPSThread error");
  // Nobody waits on the receive thread; it ends on its own.
  CloseHandle(receiveThread);
}
