/*
 * Packs friends into a reply as consecutive groups of three fields and unpacks them, refusing an
 * entry whole when it lacks room.
 */
#include "protocol/friend_list.h"

#include "protocol/command_codes.h"

bool FriendList::EntryFits(const Message& reply, const std::string& id, const std::string& group) {
  // The 1 is the state byte: a 4-byte id and a 6-byte group need 11. With 13 slots, a reply holds
  // four entries at most.
  const size_t bytes = 1 + id.size() + group.size();
  return reply.GetFieldCount() + kEntryFields <= Message::kMaxFields &&
         bytes <= static_cast<size_t>(reply.RemainingData());
}

bool FriendList::AppendEntry(Message* reply, bool online, const std::string& id,
                             const std::string& group) {
  // Cutting at the first NUL before measuring makes the size checked equal the size appended.
  const std::string idText = id.c_str();
  const std::string groupText = group.c_str();
  if (!EntryFits(*reply, idText, groupText)) return false;
  reply->AppendByteField(online ? FRIEND_ONLINE : FRIEND_OFFLINE);
  reply->AppendField(idText.c_str());
  reply->AppendField(groupText.c_str());
  return true;
}

bool FriendList::Parse(const Message& reply, FriendList* list) {
  list->entries_.clear();
  list->more_ = false;
  if (reply.GetCommand() != RES_FRIENDS) return false;
  list->more_ = reply.GetReservedByte() == 1;
  const int count = reply.GetFieldCount();
  for (int i = 0; i + 2 < count; i += kEntryFields) {
    std::string state;
    Entry entry;
    if (!reply.ReadField(i, &state) || state.size() != 1 || !reply.ReadField(i + 1, &entry.id) ||
        !reply.ReadField(i + 2, &entry.group))
      return false;
    entry.online = static_cast<unsigned char>(state[0]) == FRIEND_ONLINE;
    list->entries_.push_back(entry);
  }
  // Seven fields give two entries and false, for the one left over.
  return count % kEntryFields == 0;
}
