// ClientConnection: what the two threads of one connection share. Built by
// StartConnection, which holds it in a unique_ptr until its RecieveThread
// runs and takes it over; freed by the connection's teardown
// (server/connection.cpp). Every handle, the socket among them, is owned by
// its field and closed with the record.
//
// packetLock guards the queue's buffer and is never held together with
// sessionLock or databaseLock. packetEvent (manual reset) wakes the
// processing thread: a packet was queued, a talk message waits in the
// outbox, a held-back reply's line was answered, or the queue is gone; packetQueue resets it before
// each look.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event_handle.h"
#include "platform/mutex_handle.h"
#include "platform/pooled_thread_handle.h"
#include "platform/socket_handle.h"
#include "platform/win32.h"
#include "server/echo_queue.h"
#include "server/packet_queue.h"
#include "session/outbox.h"
#include "session/own_session.h"

struct ClientConnection {
  MutexHandle packetLock;
  EventHandle packetEvent;
  // Waited for by the receive thread at teardown. The receive thread's own
  // handle stays with StartConnection: nobody waits for it.
  PooledThreadHandle spsThreadHandle;
  PacketQueue packetQueue{packetLock, packetEvent};
  // Closed when the record is freed, after both threads and every sender
  // are done with it.
  SocketHandle socket;

  Outbox outbox;  // talk messages for this connection
  // Replies held back behind a chat line still waiting for other nodes.
  // Declared after packetEvent, which its lines' answers may set: it goes
  // first, closing them.
  EchoQueue echoes;

  // Set before the threads start, then only read.
  uint32_t peerAddress = 0;     // IPv4, network byte order
  int64_t loginDeadlineMs = 0;  // monotonic; 0: no deadline
  // Set by the processing thread when the session logs in; the connection
  // then no longer counts as pending for its address.
  std::atomic<bool> loggedIn{false};
  // Had a session when it began (a seat's, or a place's while not logged in
  // yet), as the counts were told; set before its threads start.
  bool seated = false;

  // The copy of the connection's session for the thread running its
  // requests; marked gone where the session leaves the table.
  OwnSession ownSession;
};
