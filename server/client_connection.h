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
#include <cstdint>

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

  // Set before the threads start, then only read.
  uint32_t peerAddress = 0;    // IPv4, network byte order
  int64_t loginDeadlineMs = 0;  // monotonic; 0: no deadline
  // Set by the processing thread when the session logs in; the connection
  // then no longer counts as pending for its address.
  std::atomic<bool> loggedIn{false};
};
