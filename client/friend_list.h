// FriendList: the entries of one RES_FRIENDS reply, three fields each (state
// byte, friend id, group), texts still in the wire encoding. The server sends
// a long list in pages: a reply ends before the first entry that does not
// fit and then has its header's reserved byte set (More). A plain value.
#pragma once

#include <string>
#include <vector>

#include "protocol/message.h"

class FriendList {
 public:
  struct Entry {
    bool online = false;
    std::string id;
    std::string group;
  };

  // False when the reply is not RES_FRIENDS or its fields do not come in
  // readable threes; *list then holds the entries read before the fault.
  static bool Parse(const Message& reply, FriendList* list);

  const std::vector<Entry>& Entries() const { return entries_; }
  // True when entries after these are left for a later page.
  bool More() const { return more_; }

 private:
  std::vector<Entry> entries_;
  bool more_ = false;
};
