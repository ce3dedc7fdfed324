/*
 * Unpacks a friend list reply, three fields to an entry, and stops at the first one it cannot
 * read.
 */
#include "client/friend_list.h"

#include "client/field_reader.h"
#include "protocol/command_codes.h"

bool FriendList::Parse(const Message& reply, FriendList* list) {
  list->entries_.clear();
  list->more_ = false;
  if (reply.GetCommand() != RES_FRIENDS) return false;
  list->more_ = reply.GetReservedByte() == 1;
  const FieldReader fields(reply);
  const int count = reply.GetFieldCount();
  // Only whole entries are read: 7 fields give 2 entries, then false, since one is left over.
  for (int i = 0; i + 2 < count; i += 3) {
    std::string state;
    Entry entry;
    if (!fields.Read(i, &state) || state.size() != 1 || !fields.Read(i + 1, &entry.id) ||
        !fields.Read(i + 2, &entry.group))
      return false;
    entry.online = static_cast<unsigned char>(state[0]) == FRIEND_ONLINE;
    list->entries_.push_back(entry);
  }
  return count % 3 == 0;
}
