// PacketBuffer: a connection's queue of received blocks, first in, first out.
// A doubly linked list between two sentinels with a cursor: Push inserts at
// the front, Pop takes from the back. Takes no lock: the owning connection
// guards every call, its destruction included, with its packetLock.
#pragma once

#include <cstdint>

#include "server/raw_packet.h"

struct PacketNode {
  RawPacket value;
  PacketNode* next = nullptr;  // towards tailSentinel
  PacketNode* prev = nullptr;  // towards headSentinel
};

class PacketBuffer {
 public:
  PacketBuffer();
  ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Stores a copy of packet as the newest; the caller keeps its own.
  void Push(const RawPacket& packet);
  // Copies the oldest packet into out (which must be empty) and drops it:
  // true; false and out untouched when the buffer is empty.
  bool Pop(RawPacket& out);
  int32_t Size() const { return count; }

  // Cursor primitives the queue operations are built from.
  bool MoveFirst();
  bool MoveLast();
  bool InsertAtCursor(const RawPacket& packet);
  bool ReadAtCursor(RawPacket& out) const;
  void RemoveAtCursor();

  PacketNode* tailSentinel;      // after the oldest packet
  PacketNode* headSentinel;      // before the newest packet
  PacketNode* cursor = nullptr;  // null exactly when empty
  int32_t count = 0;

 private:
  void LinkEmpty();
};
