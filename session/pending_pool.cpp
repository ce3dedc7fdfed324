/*
 * Keeps places in a list in order of arrival, and a map from socket to list position, so Remove
 * needs no search. Both change together.
 */
#include "session/pending_pool.h"

void PendingPool::Add(SOCKET socket, OwnSession* own) {
  order_.push_back(Place{socket, own, false});
  // Erasing other places leaves this iterator valid.
  bySocket_[socket] = std::prev(order_.end());
}

OwnSession* PendingPool::Remove(SOCKET socket) {
  const auto found = bySocket_.find(socket);
  if (found == bySocket_.end()) return nullptr;
  OwnSession* own = found->second->own;
  order_.erase(found->second);
  bySocket_.erase(found);
  return own;
}

void PendingPool::SetLoggingIn(SOCKET socket, bool loggingIn) {
  const auto found = bySocket_.find(socket);
  if (found != bySocket_.end()) found->second->loggingIn = loggingIn;
}

bool PendingPool::TakeOldest(SOCKET& socket, OwnSession*& own) {
  if (order_.empty()) return false;
  auto oldest = order_.begin();
  while (oldest != order_.end() && oldest->loggingIn) ++oldest;
  // With A and then B waiting, both logging in, A goes.
  if (oldest == order_.end()) oldest = order_.begin();
  socket = oldest->socket;
  own = oldest->own;
  bySocket_.erase(socket);
  order_.erase(oldest);
  return true;
}
