#include "db/friend_store.h"

#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/database_pool.h"
#include "protocol/friend_list.h"
#include "protocol/message.h"
#include "session/roster.h"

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
  bool found = false;
  const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "select pass from tavu_member where id = " << mysqlpp::quote << std::string(id);
    found = !query.store().empty();
  });
  return ran && found;
}

int SendFriendList(const char* memberId, Message& reply, Roster& roster, int firstEntry) {
  // The rows are read on the connection and looked up after it is free, so
  // the next statement runs while this page is put together. One stable
  // order, so that the pages of a list join up.
  std::vector<std::pair<std::string, std::string>> rows;
  const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "select FID, GROUP_NAME from tavu_flist where id = " << mysqlpp::quote
          << std::string(memberId) << " order by FID, GROUP_NAME limit " << (kEntriesPerReply + 1)
          << " offset " << (firstEntry < 0 ? 0 : firstEntry);
    const mysqlpp::StoreQueryResult result = query.store();
    rows.reserve(result.num_rows());
    for (const mysqlpp::Row& row : result)
      rows.emplace_back(ColumnText(row[0]), ColumnText(row[1]));
  });
  if (!ran) return 0;
  bool leftOut = false;
  // One question to the roster for the whole page (one hold of its lock).
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.first);
  std::vector<bool> online;
  roster.OnlineStates(ids, online);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& [fid, group] = rows[i];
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
    FriendList::AppendEntry(&reply, online[i], fid, group);
  }
  FriendList::SetMore(&reply, leftOut);
  return 1;
}

bool ReadFriendIds(const char* memberId, size_t limit, std::vector<std::string>& ids) {
  std::vector<std::string> read;
  const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
    read.clear();
    mysqlpp::Query query = connection.query();
    query << "select distinct FID from tavu_flist where id = " << mysqlpp::quote
          << std::string(memberId) << " order by FID limit " << limit;
    const mysqlpp::StoreQueryResult result = query.store();
    read.reserve(result.num_rows());
    for (const mysqlpp::Row& row : result) read.push_back(ColumnText(row[0]));
  });
  if (!ran) return false;
  ids.swap(read);
  return true;
}

int AddFriend(const char* memberId, const char* friendId) {
  if (!MemberExists(friendId)) return 0;
  // The primary key on (id, FID) refuses a friend already on the list,
  // and a retry after a lost connection with it; the insert runs once.
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "insert into tavu_flist (id, FID, GROUP_NAME) values (" << mysqlpp::quote
          << std::string(memberId) << ", " << mysqlpp::quote << std::string(friendId) << ", NULL)";
    query.execute();
  })
             ? 1
             : 0;
}

int DeleteFriend(const char* memberId, const char* friendId) {
  if (!MemberExists(friendId)) return 0;
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "delete from tavu_flist where id = " << mysqlpp::quote << std::string(memberId)
          << " and FID = " << mysqlpp::quote << std::string(friendId);
    query.execute();
  })
             ? 1
             : 0;
}
