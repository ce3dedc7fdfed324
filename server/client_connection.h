// ClientConnection: what the two threads of one connection share. Built by
// StartConnection, owned by the connection's RecieveThread from the moment it
// runs, freed at its teardown.
//
// packetLock guards packetBuffer (the pointer and the queue) and is never
// held together with sessionLock or databaseLock. packetEvent (manual reset)
// wakes the processing thread: a packet was queued, a talk message waits in
// the outbox, or the queue is gone. roomEvent wakes the receive thread when
// the full queue has room again or processing has ended.
#pragma once

#include <atomic>

#include "platform/win32.h"
#include "server/packet_buffer.h"
#include "session/outbox.h"

struct ClientConnection {
  HANDLE packetLock = nullptr;
  HANDLE packetEvent = nullptr;
  HANDLE spsThreadHandle = nullptr;
  HANDLE receiveThreadHandle = nullptr;
  PacketBuffer* packetBuffer = nullptr;
  SOCKET clientSocket = INVALID_SOCKET;

  // The queue holds at most this many packets; the receive thread waits.
  static constexpr int kQueueBound = 256;
  HANDLE roomEvent = nullptr;
  std::atomic<bool> processingEnded{false};
  Outbox* outbox = nullptr;  // talk messages for this connection
};
