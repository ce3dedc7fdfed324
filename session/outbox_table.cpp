/*
 * Looks outboxes up by socket in a map that does not own them; registering a socket again replaces
 * its entry.
 */
#include "session/outbox_table.h"

OutboxTable outboxTable;

void OutboxTable::Register(SOCKET socket, Outbox* outbox) { outboxes_[socket] = outbox; }

void OutboxTable::Unregister(SOCKET socket) { outboxes_.erase(socket); }

Outbox* OutboxTable::Find(SOCKET socket) const {
  auto it = outboxes_.find(socket);
  return it == outboxes_.end() ? nullptr : it->second;
}
