/*
 * Keeps received packets in a linked list whose cursor is moved to one end before each insert or
 * removal. An empty list has a null cursor, which the moves leave alone and the insert takes as
 * "between the sentinels". After pushes of A, B and C the order from the head is C, B, A, and Pop
 * takes A.
 */
#include "server/packet_buffer.h"

PacketBuffer::PacketBuffer() : tailSentinel(new PacketNode), headSentinel(new PacketNode) {
  LinkEmpty();
}

PacketBuffer::~PacketBuffer() {
  PacketNode* node = tailSentinel->prev;
  while (node != headSentinel) {
    PacketNode* prev = node->prev;
    delete node;
    node = prev;
  }
  delete tailSentinel;
  delete headSentinel;
}

// Leaves count alone: the removal of the last node calls this and then lowers count from 1 to 0
// itself.
void PacketBuffer::LinkEmpty() {
  headSentinel->next = tailSentinel;
  headSentinel->prev = headSentinel;
  tailSentinel->prev = headSentinel;
  tailSentinel->next = tailSentinel;
  cursor = nullptr;
}

bool PacketBuffer::MoveFirst() {
  if (cursor == nullptr) return false;
  cursor = headSentinel->next;
  return true;
}

bool PacketBuffer::MoveLast() {
  if (cursor == nullptr) return false;
  cursor = tailSentinel->prev;
  return true;
}

bool PacketBuffer::InsertAtCursor(const RawPacket& packet) {
  // A null cursor passes this test; it means an empty list, where the new node goes between the
  // sentinels.
  if (cursor == headSentinel || cursor == tailSentinel) return false;
  auto* node = new PacketNode;
  node->value = packet;
  PacketNode* before = cursor == nullptr ? headSentinel : cursor->prev;
  PacketNode* after = cursor == nullptr ? tailSentinel : cursor;
  node->prev = before;
  node->next = after;
  before->next = node;
  after->prev = node;
  cursor = node;
  ++count;
  return true;
}

bool PacketBuffer::ReadAtCursor(RawPacket& out) const {
  if (cursor == nullptr) return false;
  out = cursor->value;
  return true;
}

void PacketBuffer::RemoveAtCursor() {
  if (cursor == nullptr || cursor == headSentinel || cursor == tailSentinel) return;
  PacketNode* node = cursor;
  if (node->prev == headSentinel && node->next == tailSentinel) {
    delete node;
    LinkEmpty();
  } else {
    // The cursor must stay on a real packet: with the oldest gone it steps to the next newer one.
    PacketNode* newCursor = node->next == tailSentinel ? node->prev : node->next;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    delete node;
    cursor = newCursor;
  }
  --count;
}

void PacketBuffer::Push(const RawPacket& packet) {
  MoveFirst();
  InsertAtCursor(packet);
}

bool PacketBuffer::Pop(RawPacket& out) {
  // On an empty buffer all three calls do nothing, so out stays as it was and taken is false.
  MoveLast();
  const bool taken = ReadAtCursor(out);
  RemoveAtCursor();
  return taken;
}
