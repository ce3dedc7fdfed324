#include "db/friend_store.h"

#include <string>

#include "cluster/cluster_node.h"
#include "db/database.h"
#include "db/database_connection.h"
#include "protocol/friend_list.h"
#include "protocol/message.h"
#include "session/session_table.h"

namespace {

constexpr size_t kMaxTextBytes = 36;

// NULL reads as the empty text; the text ends at its first NUL and is at
// most kMaxTextBytes bytes long, as a client reads it.
std::string ColumnText(const mysqlpp::String& value) {
  if (value.is_null()) return std::string();
  std::string text(value.data(), value.length() < kMaxTextBytes ? value.length() : kMaxTextBytes);
  return text.substr(0, text.find('\0'));
}

// At most this many entries fit in one reply; one row more tells whether
// the list goes on.
constexpr int kEntriesPerReply = Message::kMaxFields / FriendList::kEntryFields;

}  // namespace

bool MemberExists(const char* id) {
  MutexLock lock(databaseLock);
  try {
    mysqlpp::Query query = databaseConnection.query();
    query << "select pass from tavu_member where id = " << mysqlpp::quote << std::string(id);
    return !query.store().empty();
  } catch (const mysqlpp::Exception&) {
    return false;
  }
}

int SendFriendList(const char* memberId, Message& reply, SessionTable& table, int firstEntry) {
  MutexLock lock(databaseLock);
  try {
    // One stable order, so that the pages of a list join up.
    mysqlpp::Query query = databaseConnection.query();
    query << "select FID, GROUP_NAME from tavu_flist where id = " << mysqlpp::quote
          << std::string(memberId) << " order by FID, GROUP_NAME limit " << (kEntriesPerReply + 1)
          << " offset " << (firstEntry < 0 ? 0 : firstEntry);
    const mysqlpp::StoreQueryResult result = query.store();
    bool leftOut = false;
    for (const mysqlpp::Row& row : result) {
      const std::string fid = ColumnText(row[0]);
      std::string group = ColumnText(row[1]);
      if (!FriendList::EntryFits(reply, fid, group)) {
        // Alone in a reply, the entry goes out with what of its group fits,
        // so that a page always moves the list on. Otherwise the page ends
        // here and the next one starts with it.
        const int room = reply.RemainingData() - 1 - static_cast<int>(fid.size());
        if (reply.GetFieldCount() != 0 || room < 0) {
          leftOut = true;
          break;
        }
        group.resize(static_cast<size_t>(room));
      }
      int found;
      {
        ReaderLock sessions(sessionLock);
        Session ignored;
        found = table.FindById(fid.c_str(), ignored);
      }
      if (found <= 0 && clusterNode.OnlineElsewhere(fid.c_str())) found = 2;
      FriendList::AppendEntry(&reply, found > 0, fid, group);
    }
    FriendList::SetMore(&reply, leftOut);
    return 1;
  } catch (const mysqlpp::Exception&) {
    return 0;
  }
}

int AddFriend(const char* memberId, const char* friendId) {
  if (!MemberExists(friendId)) return 0;
  MutexLock lock(databaseLock);
  try {
    // The primary key on (id, FID) refuses a friend already on the list,
    // and a retry after a lost connection with it.
    mysqlpp::Query query = databaseConnection.query();
    query << "insert into tavu_flist (id, FID, GROUP_NAME) values (" << mysqlpp::quote
          << std::string(memberId) << ", " << mysqlpp::quote << std::string(friendId) << ", NULL)";
    query.execute();
    return 1;
  } catch (const mysqlpp::Exception&) {
    return 0;
  }
}

int DeleteFriend(const char* memberId, const char* friendId) {
  if (!MemberExists(friendId)) return 0;
  MutexLock lock(databaseLock);
  try {
    mysqlpp::Query query = databaseConnection.query();
    query << "delete from tavu_flist where id = " << mysqlpp::quote << std::string(memberId)
          << " and FID = " << mysqlpp::quote << std::string(friendId);
    query.execute();
    return 1;
  } catch (const mysqlpp::Exception&) {
    return 0;
  }
}
