/*
 * Stores chat lines for absent members in tavu_kept and keeps each member's backlog within an age
 * and a count. Keeping a line inserts it first and then trims, so the new line counts towards the
 * limit. Reading deletes nothing: lines stay until their ids are passed to the removal by id, or
 * until they expire or are pushed out. Deletes take sent_at up to the cutoff and reads take what
 * is past it, so the two agree on the boundary second.
 */
#include "db/kept_line_store.h"

#include <string>

#include "db/database_pool.h"

namespace {

// With days 7 and now 1,000,000 the cutoff is 1,000,000 - 604,800 = 395,200: a line sent at
// 395,200 has expired, one sent at 395,201 has not.
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// Lines sent at this time or before have expired.
int64_t Cutoff(int days, int64_t now) { return now - int64_t{days} * kSecondsPerDay; }

// Takes the column's full length, so a NUL byte inside a text does not cut it short. NULL becomes
// empty text, which std::stoll and its kin would throw on.
std::string Bytes(const mysqlpp::String& value) {
  return value.is_null() ? std::string() : std::string(value.data(), value.length());
}

// member's expired lines go.
void RemoveExpired(mysqlpp::Connection& connection, const std::string& member, int days,
                   int64_t now) {
  mysqlpp::Query query = connection.query();
  query << "delete from tavu_kept where id = " << mysqlpp::quote << member
        << " and sent_at <= " << Cutoff(days, now);
  query.execute();
}

}  // namespace

bool KeepLine(const char* member, const KeptLine& line, int limit, int days, int64_t now,
              int* dropped) {
  *dropped = 0;
  bool kept = false;
  const std::string id(member);
  const bool ran = RunOnDatabase([&](mysqlpp::Connection& connection) {
    // Kept only for a member: the insert finds them in the same statement.
    mysqlpp::Query insert = connection.query();
    insert << "insert into tavu_kept (id, sender, sender_byte, recipient_byte, text, sent_at) "
              "select id, "
           << mysqlpp::quote << line.sender << ", " << line.senderByte << ", " << line.recipientByte
           << ", " << mysqlpp::quote << line.text << ", " << line.sentAt
           << " from tavu_member where id = " << mysqlpp::quote << id;
    kept = insert.execute().rows() == 1;
    if (!kept) return;
    // One read says whether anything is to go, so that a line kept below
    // the limit costs one write.
    mysqlpp::Query look = connection.query();
    look << "select count(*), min(sent_at) from tavu_kept where id = " << mysqlpp::quote << id;
    const mysqlpp::StoreQueryResult counted = look.store();
    if (counted.num_rows() == 0) return;
    const long long lines = std::stoll(Bytes(counted[0][0]));
    // Over no rows, count gives 0 and min gives NULL, as when the line was removed elsewhere since
    // the insert.
    if (counted[0][1].is_null()) return;
    if (std::stoll(Bytes(counted[0][1])) <= Cutoff(days, now))
      RemoveExpired(connection, id, days, now);
    // The count predates the removal of expired lines, so it may be too high; the query below
    // looks again at what is left.
    if (lines <= limit) return;
    // The oldest past the limit go, first in first out.
    mysqlpp::Query over = connection.query();
    // With limit 3 and ids 1 to 5, skipping 5, 4 and 3 yields 2, and deleting up to 2 leaves the
    // newest three.
    over << "select line_id from tavu_kept where id = " << mysqlpp::quote << id
         << " order by line_id desc limit 1 offset " << limit;
    const mysqlpp::StoreQueryResult result = over.store();
    if (result.num_rows() == 0) return;
    mysqlpp::Query remove = connection.query();
    // Only this delete feeds *dropped; expired lines are not counted.
    remove << "delete from tavu_kept where id = " << mysqlpp::quote << id
           << " and line_id <= " << Bytes(result[0][0]);
    *dropped = static_cast<int>(remove.execute().rows());
  });
  return ran && kept;
}

bool ReadKeptLines(const char* member, int days, int64_t now, uint64_t afterId, size_t limit,
                   std::vector<KeptLine>& lines) {
  lines.clear();
  const std::string id(member);
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    // For the next page, pass the last lineId received as afterId.
    query << "select line_id, sender, sender_byte, recipient_byte, text, sent_at from tavu_kept "
             "where id = "
          << mysqlpp::quote << id << " and line_id > " << afterId << " and sent_at > "
          << Cutoff(days, now) << " order by line_id limit " << limit;
    const mysqlpp::StoreQueryResult result = query.store();
    lines.reserve(result.num_rows());
    for (const mysqlpp::Row& row : result) {
      KeptLine line;
      line.lineId = std::stoull(Bytes(row[0]));
      line.sender = Bytes(row[1]);
      line.senderByte = std::stoi(Bytes(row[2]));
      line.recipientByte = std::stoi(Bytes(row[3]));
      line.text = Bytes(row[4]);
      line.sentAt = std::stoll(Bytes(row[5]));
      lines.push_back(std::move(line));
    }
  });
}

bool RemoveKeptLines(const std::vector<uint64_t>& lineIds) {
  // An empty list would produce "in ()", which MySQL rejects.
  if (lineIds.empty()) return true;
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    query << "delete from tavu_kept where line_id in (";
    for (size_t i = 0; i < lineIds.size(); ++i) query << (i == 0 ? "" : ", ") << lineIds[i];
    query << ")";
    query.execute();
  });
}

bool RemoveExpiredLines(const char* member, int days, int64_t now) {
  const std::string id(member);
  return RunOnDatabase(
      [&](mysqlpp::Connection& connection) { RemoveExpired(connection, id, days, now); });
}

bool RemoveExpiredLinesOfAll(int days, int64_t now, int limit) {
  return RunOnDatabase([&](mysqlpp::Connection& connection) {
    mysqlpp::Query query = connection.query();
    // True does not tell whether more than limit had expired; the rest wait for another call.
    query << "delete from tavu_kept where sent_at <= " << Cutoff(days, now) << " limit " << limit;
    query.execute();
  });
}
