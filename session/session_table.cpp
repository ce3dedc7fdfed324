#include "session/session_table.h"

ReaderWriterLock sessionLock;
SessionTable sessionTable;

int SessionTable::Add(const Session& session) {
  if (count_ >= kCapacity) return 0;
  slots_[count_] = session;
  ++count_;
  return 1;
}

int SessionTable::IndexOfSocket(SOCKET socket) const {
  for (int i = 0; i < count_; ++i)
    if (slots_[i].socket == socket) return i;
  return -2;
}

int SessionTable::IndexOfId(const char* id) const {
  for (int i = 0; i < count_; ++i)
    if (slots_[i].HasId(id)) return i;
  return -2;
}

int SessionTable::FindById(const char* id, Session& out) const {
  const int i = IndexOfId(id);
  if (i < 0) return -2;
  out = slots_[i];
  return 2;
}

int SessionTable::FindBySocket(SOCKET socket, Session& out) const {
  const int i = IndexOfSocket(socket);
  if (i < 0) return -2;
  out = slots_[i];
  return 2;
}

int SessionTable::UpdateBySocket(SOCKET socket, const Session& session) {
  const int i = IndexOfSocket(socket);
  if (i < 0) return -2;
  slots_[i] = session;
  return 2;
}

void SessionTable::RemoveAt(int index) {
  for (int i = index; i + 1 < count_; ++i) slots_[i] = slots_[i + 1];
  --count_;
}

int SessionTable::RemoveBySocket(SOCKET socket) {
  const int i = IndexOfSocket(socket);
  if (i < 0) return -2;
  RemoveAt(i);
  return 2;
}

int SessionTable::RemoveById(const char* id) {
  const int i = IndexOfId(id);
  if (i < 0) return -2;
  RemoveAt(i);
  return 2;
}

int SessionTable::Count() const { return count_; }
