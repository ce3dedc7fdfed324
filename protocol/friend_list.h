// FriendList: the entries of one RES_FRIENDS reply, three fields each (state
// byte FRIEND_ONLINE or FRIEND_OFFLINE, friend id, group), texts in the wire
// encoding. The server sends a long list in pages: a reply ends before the
// first entry that does not fit and then has its header's reserved byte set
// (More). The server fills a reply with EntryFits, AppendEntry and SetMore;
// the client reads it with Parse. A plain value.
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
  static constexpr int kEntryFields = 3;

  // Whether the entry for id and group still fits in reply.
  static bool EntryFits(const Message& reply, const std::string& id, const std::string& group);
  // Appends the entry (id and group up to their first NUL); false, and
  // nothing appended, when it does not fit.
  static bool AppendEntry(Message* reply, bool online, const std::string& id,
                          const std::string& group);
  // Marks the reply as a page that entries after it follow, or not.
  static void SetMore(Message* reply, bool more) { reply->SetReservedByte(more ? 1 : 0); }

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
