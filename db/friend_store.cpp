#include "db/friend_store.h"

#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/database_pool.h"
#include "protocol/command_codes.h"
#include "protocol/message.h"
#include "session/session_table.h"

// A friend id or group holding a NUL goes into the reply whole, NUL
// included; the online check sees the id up to its first NUL.

namespace {

constexpr size_t kMaxTextBytes = 36;
constexpr int kEntryFields = 3;

// NULL reads as the empty text; at most kMaxTextBytes bytes are kept.
std::string ColumnText(const mysqlpp::String& value) {
  if (value.is_null()) return std::string();
  return std::string(value.data(), value.length() < kMaxTextBytes ? value.length() : kMaxTextBytes);
}

bool EntryFits(const Message& reply, const std::string& fid, const std::string& group) {
  const size_t bytes = 1 + fid.size() + group.size();
  return reply.GetFieldCount() + kEntryFields <= Message::kMaxFields &&
         bytes <= static_cast<size_t>(reply.RemainingData());
}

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

int SendFriendList(const char* memberId, Message& reply, SessionTable& table) {
  // The rows are read on the connection and looked up after it is free, so
  // the next statement runs while this list is put together.
  std::vector<std::pair<std::string, std::string>> rows;
  const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "select FID, GROUP_NAME from tavu_flist where id = " << mysqlpp::quote
          << std::string(memberId);
    const mysqlpp::StoreQueryResult result = query.store();
    rows.reserve(result.num_rows());
    for (const mysqlpp::Row& row : result) rows.emplace_back(ColumnText(row[0]), ColumnText(row[1]));
  });
  if (!ran) return 0;
  // One hold of sessionLock for the whole list: each friend is one lookup.
  MutexLock sessions(sessionLock);
  for (const auto& [fid, group] : rows) {
    // The list ends after the last whole entry that fits.
    if (!EntryFits(reply, fid, group)) break;
    Session ignored;
    const int found = table.FindById(fid.c_str(), ignored);
    reply.AppendByteField(found > 0 ? FRIEND_ONLINE : FRIEND_OFFLINE);
    reply.AppendBytes(fid.data(), static_cast<int>(fid.size()));
    reply.AppendBytes(group.data(), static_cast<int>(group.size()));
  }
  return 1;
}

int AddFriend(const char* memberId, const char* friendId) {
  if (!MemberExists(friendId)) return 0;
  // Run once: after a lost connection the row may already be stored, and
  // nothing keeps it from being stored twice.
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
           mysqlpp::Query query = connection.query();
           query << "insert into tavu_flist (id, FID, GROUP_NAME) values (" << mysqlpp::quote
                 << std::string(memberId) << ", " << mysqlpp::quote << std::string(friendId)
                 << ", NULL)";
           query.execute();
         })
             ? 1
             : 0;
}

int DeleteFriend(const char* memberId, const char* friendId) {
  if (!MemberExists(friendId)) return 0;
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
           mysqlpp::Query query = connection.query();
           query << "delete from tavu_flist where id = " << mysqlpp::quote
                 << std::string(memberId) << " and FID = " << mysqlpp::quote
                 << std::string(friendId);
           query.execute();
         })
             ? 1
             : 0;
}
