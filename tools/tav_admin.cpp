// tav-admin: the operator's tool for the member database. It reads the same
// settings as the server (--config FILE, then TAV_DB_*), connects as the
// user they name, runs one command and exits. Passwords come from standard
// input only, never from the command line, and are never printed.
//
// online, kick, notice and status speak to the running server instead,
// through its control socket (ControlSocketPath of the same settings); they
// need no database.
//
// Ids and group names are typed in the terminal's encoding and stored in the
// wire's (CP949 unless --encoding says otherwise), the bytes the client
// sends; what is shown from the tables is converted back.
//
// Exit status: 0 done; 1 refused or not found; 2 usage, settings or
// database error.

#include <strings.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "client/text_codec.h"
#include "db/connect_failure.h"
#include "db/database_connection.h"
#include "db/database_settings.h"
#include "db/password_hash.h"
#include "db/printable_bytes.h"
#include "protocol/control_command.h"
#include "tools/control_client.h"
#include "tools/password_input.h"
#include "tools/schema_sql.h"

namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 2;

// These limits count bytes in the wire encoding, not characters: a Hangul syllable takes two bytes
// in CP949, so 16 bytes hold eight of them.
constexpr size_t kMaxMemberId = 16;    // tavu_member.id
constexpr size_t kMaxFriendText = 36;  // tavu_flist.FID and GROUP_NAME
constexpr size_t kMaxPassword = 16;    // a log-in request carries at most 16 bytes

// Thrown to end the command with a status and a message on standard error.
struct Refusal {
  // kRefused or kFailed; Run prints the message and returns this as the exit status.
  int status;
  std::string message;
};

// Filled by Run from the options before and after the command name; when one is given twice, the
// later one wins.
struct Options {
  std::string configPath;
  bool moderate = false;
  std::string encoding = "cp949";
};

// Run fills options, settings and codec before the command starts. The connection is still closed
// then: a command that needs the database calls Connect itself, and those that speak to the
// running server leave it closed.
struct Context {
  Options options;
  DatabaseSettings settings;
  // true makes mysql++ throw on errors, so callers check no result for failure and Run's handler
  // reports what they do not catch.
  mysqlpp::Connection connection{true};
  std::unique_ptr<TextCodec> codec;
};

using Arguments = std::vector<std::string>;

// The one codec of the run, for Shown, which has no context at hand.
TextCodec* shownCodec = nullptr;

// Stored bytes as the terminal shows them: converted back to the local
// encoding when that loses nothing, control bytes and backslashes as \xHH;
// bytes that do not convert are shown as \xHH of the stored bytes.
std::string Shown(const std::string& bytes) {
  // Before Run has made the codec there is no local encoding to convert to, so the bytes are
  // escaped as they stand.
  if (shownCodec == nullptr) return PrintableBytes(bytes);
  const std::string local = shownCodec->ToLocal(bytes);
  // Converting back proves that nothing was lost. Without it two different stored ids could look
  // alike on the terminal, and an operator could not type back the id that is shown.
  std::string back, error;
  if (!shownCodec->ToWire(local, &back, &error) || back != bytes) return PrintableBytes(bytes);
  std::string out;
  for (const char c : local) {
    // char may be signed: without the cast, bytes from 0x80 up would be negative, count as below
    // 0x20 and break multi-byte characters into escapes. A backslash is escaped too, so a stored
    // one cannot pass for the start of an escape.
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || b == '\\')
      out += PrintableBytes(std::string(1, c));
    else
      out += c;
  }
  return out;
}

// Text typed on the command line, in the wire's encoding: refused when the
// wire encoding cannot hold it.
std::string Wire(Context& context, const std::string& what, const std::string& local) {
  // On failure the message prints the typed text with PrintableBytes and not with Shown, because
  // Shown expects bytes in the wire encoding and this text is not in it.
  std::string wire, error;
  if (!context.codec->ToWire(local, &wire, &error))
    throw Refusal{kRefused, what + " '" + PrintableBytes(local) + "': " + error};
  return wire;
}

// Only 1 takes the singular: 0 gives "0 rows", 1 gives "1 row".
std::string Counted(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// Both bounds are allowed lengths. The value must be in the wire encoding already, since the bytes
// counted are the stored ones and the message shows it through Shown.
void CheckLength(const std::string& what, const std::string& value, size_t min, size_t max) {
  if (value.size() < min || value.size() > max) {
    throw Refusal{kRefused, what + " '" + Shown(value) + "' must be " + std::to_string(min) +
                                " to " + std::to_string(max) + " bytes long"};
  }
}

void CheckMemberId(const std::string& id) { CheckLength("member id", id, 1, kMaxMemberId); }

// A member id from the command line, converted and checked.
std::string MemberIdArgument(Context& context, const std::string& local) {
  // Conversion comes before the length check because the limit is on stored bytes: six Hangul
  // syllables typed in UTF-8 are 18 bytes, but 12 in CP949, and so fit in 16.
  const std::string id = Wire(context, "member id", local);
  CheckMemberId(id);
  return id;
}

// Takes up to 36 bytes, as the FID column does, and not the 16 of a member id, so a row whose
// friend could never be a member can still be named and removed.
std::string FriendIdArgument(Context& context, const std::string& local) {
  const std::string fid = Wire(context, "friend id", local);
  CheckLength("friend id", fid, 1, kMaxFriendText);
  return fid;
}

// An empty group is accepted and stored as an empty string, which is not the same as the NULL that
// AddFriendRow writes when no group is given.
std::string GroupArgument(Context& context, const std::string& local) {
  const std::string group = Wire(context, "group", local);
  CheckLength("group", group, 0, kMaxFriendText);
  return group;
}

// Turns a failed connect into a Refusal with kFailed. Commands call it after checking their
// arguments, so a bad argument is refused without a database being needed.
void Connect(Context& context) {
  try {
    // No silent reconnect: the rest of a transaction would run outside it.
    OpenDatabaseConnection(context.connection, context.settings, false);
  } catch (const mysqlpp::Exception& e) {
    throw Refusal{kFailed, DescribeConnectFailure(e, context.settings)};
  }
}

// store() fetches the whole result to the client, so a caller can run further statements on the
// same connection while it walks the rows, as Upgrade and ImportPlain do.
mysqlpp::StoreQueryResult Select(Context& context, const std::string& statement) {
  mysqlpp::Query query = context.connection.query(statement);
  return query.store();
}

// Returns the affected rows as the server counts them. For an update, MySQL by default leaves out
// rows that already held the new value, so 0 need not mean that no row matched.
unsigned long long Change(Context& context, const std::string& statement) {
  mysqlpp::Query query = context.connection.query(statement);
  return query.execute().rows();
}

// The statement text with value quoted and escaped for the connection.
std::string Quoted(Context& context, const std::string& value) {
  // The query is bound to the connection because escaping depends on its character set, so Connect
  // must have run. The result includes the surrounding quotes; callers add none.
  mysqlpp::Query query = context.connection.query();
  query << mysqlpp::quote << value;
  return query.str();
}

// NULL and an empty string both come back empty, so a caller that must tell them apart asks
// is_null() first. The length is passed on, so NUL bytes inside a value survive.
std::string Text(const mysqlpp::String& value) {
  return value.is_null() ? std::string() : std::string(value.data(), value.length());
}

// The answer can be out of date by the next statement, so callers that write also handle a
// duplicate key or a count of 0.
bool IsMember(Context& context, const std::string& id) {
  return !Select(context, "select id from tavu_member where id = " + Quoted(context, id)).empty();
}

void RequireMember(Context& context, const std::string& id) {
  if (!IsMember(context, id)) throw Refusal{kRefused, "no member '" + Shown(id) + "'"};
}

// Callers make sure first that the id is in the right state, so nobody types a password twice only
// to hear that the member is missing or already there.
std::string NewPasswordHash(Context& context, const std::string& id) {
  std::string password, error;
  if (!ReadNewPassword("New password for " + Shown(id) + ": ", password, error))
    throw Refusal{kRefused, error};
  if (password.find('\0') != std::string::npos)
    throw Refusal{kRefused, "the password holds a NUL byte"};
  // Counts bytes, not characters. 16 bytes pass and 17 are refused, as is the empty line that
  // ReadNewPassword lets through.
  if (password.empty() || password.size() > kMaxPassword) {
    throw Refusal{kRefused, "the password must be 1 to " + std::to_string(kMaxPassword) +
                                " bytes long (what a log-in request carries)"};
  }
  std::string hash;
  // A failure here is not the operator's input but the machine, hence kFailed and not kRefused.
  if (!HashPassword(password, context.options.moderate, hash))
    throw Refusal{kFailed, "hashing the password failed (out of memory?)"};
  return hash;
}

// Starts a transaction and rolls it back unless Commit ran. A failed
// rollback is left to the server, which rolls back when the connection
// goes.
class TransactionScope {
 public:
  // If this statement throws, the object was never made and its destructor does not run, so no
  // rollback is sent for a transaction that did not start.
  explicit TransactionScope(Context& context) : context_(context) {
    Change(context_, "start transaction");
  }
  // Also runs while a Refusal or a database error is unwinding the stack, where a second exception
  // leaving it would end the program; that is why the rollback's own error is swallowed.
  ~TransactionScope() {
    if (done_) return;
    try {
      Change(context_, "rollback");
    } catch (const mysqlpp::Exception&) {
    }
  }
  void Commit() {
    Change(context_, "commit");
    // Set only after the commit went through: when the commit throws, the destructor still sends a
    // rollback.
    done_ = true;
  }
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

 private:
  // A reference, so the context must outlive the scope; commands hold the scope as a local, and
  // Run owns the context.
  Context& context_;
  bool done_ = false;
};

// Statements of the schema, one by one: the connection runs one statement
// per query. Lines starting with `--` are comments.
std::vector<std::string> SchemaStatements() {
  // Works in two passes: comment lines are dropped first, so a semicolon in one does not cut a
  // statement, then the rest is cut at each semicolon. The schema must follow from that: each
  // statement ends with a semicolon, or it is dropped, and no semicolon stands inside a string or
  // in a comment that follows SQL on its line.
  std::string text;
  const std::string schema = kSchemaSql;
  size_t start = 0;
  while (start < schema.size()) {
    size_t end = schema.find('\n', start);
    if (end == std::string::npos) end = schema.size();
    const std::string line = schema.substr(start, end - start);
    // npos means a blank line, which is kept: it only adds white space to a statement. Indented
    // comment lines are found as well, since the search skips leading blanks.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") != 0) text += line + "\n";
    // Steps over the newline. After a last line without one, start becomes size + 1, which ends
    // the loop too.
    start = end + 1;
  }
  std::vector<std::string> statements;
  size_t from = 0;
  for (size_t semicolon; (semicolon = text.find(';', from)) != std::string::npos;
       from = semicolon + 1) {
    const std::string statement = text.substr(from, semicolon - from);
    // Skips pieces of pure white space, such as one between two semicolons: the server answers an
    // empty statement with an error.
    if (statement.find_first_not_of(" \t\r\n") != std::string::npos)
      statements.push_back(statement);
  }
  return statements;
}

// Runs the schema in order and outside any transaction: a statement that fails ends the run, and
// the tables made before it stay.
int Init(Context& context, const Arguments&) {
  Connect(context);
  for (const std::string& statement : SchemaStatements()) Change(context, statement);
  std::cout << "tables ready in database '" << context.settings.db_name << "'\n";
  return kOk;
}

int AddMember(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  Connect(context);
  // Asked before the password prompt so that a known id is refused at once; the insert below still
  // has the last word.
  if (IsMember(context, id)) throw Refusal{kRefused, "member '" + Shown(id) + "' already exists"};
  const std::string hash = NewPasswordHash(context, id);
  try {
    Change(context, "insert into tavu_member (id, pass) values (" + Quoted(context, id) + ", " +
                        Quoted(context, hash) + ")");
  } catch (const mysqlpp::BadQuery& e) {
    // 1062 is MySQL's duplicate-key error: someone else added the id while the password was being
    // typed. It gets the same answer as the check above, and other errors go on to Run.
    if (e.errnum() == 1062) throw Refusal{kRefused, "member '" + Shown(id) + "' already exists"};
    throw;
  }
  std::cout << "added member " << Shown(id) << "\n";
  return kOk;
}

int SetPassword(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  Connect(context);
  RequireMember(context, id);
  const std::string hash = NewPasswordHash(context, id);
  // RequireMember has already passed, so 0 rows here means that the member was removed while the
  // password was being typed.
  if (Change(context, "update tavu_member set pass = " + Quoted(context, hash) +
                          " where id = " + Quoted(context, id)) == 0)
    throw Refusal{kRefused, "no member '" + Shown(id) + "'"};
  std::cout << "password of " << Shown(id) << " set\n";
  return kOk;
}

// Deletes from three tables in one transaction, so a failure on the way leaves the member and the
// lists as they were. The result is printed only after the commit, so it never reports rows that
// were rolled back.
int RemoveMember(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  Connect(context);
  const std::string quotedId = Quoted(context, id);
  // Must be declared before the first delete: each throw below leaves through its destructor,
  // which rolls back.
  TransactionScope transaction(context);
  // Goes first because its count tells whether the member exists; for an unknown id the command
  // ends before it touches the lists.
  if (Change(context, "delete from tavu_member where id = " + quotedId) == 0)
    throw Refusal{kRefused, "no member '" + Shown(id) + "'"};
  // Takes the member's own list, where it is id; the next delete takes the rows where it is FID. A
  // row with the member on both sides falls to this one and is counted here.
  const unsigned long long own = Change(context, "delete from tavu_flist where id = " + quotedId);
  const unsigned long long others =
      Change(context, "delete from tavu_flist where FID = " + quotedId);
  // The table has to exist: without it this statement throws and the whole removal is rolled back.
  // Upgrade adds it to older installations.
  const unsigned long long kept = Change(context, "delete from tavu_kept where id = " + quotedId);
  transaction.Commit();
  std::cout << "removed member " << Shown(id) << ", " << Counted(own, "row", "rows")
            << " of its friend list and " << Counted(others, "entry", "entries")
            << " for it in other lists";
  if (kept > 0) std::cout << ", and " << Counted(kept, "kept line", "kept lines");
  std::cout << "\n";
  return kOk;
}

int ListMembers(Context& context, const Arguments&) {
  Connect(context);
  for (const mysqlpp::Row& row : Select(context, "select id, pass from tavu_member order by id")) {
    // NULL is asked for first, because Text would make it an empty string and the state would read
    // as a value that is not a hash.
    const char* state = row[1].is_null() ? "null (needs set-password)"
                        : IsPasswordHash(Text(row[1]))
                            ? "hash"
                            : "NOT A HASH (import-plain or set-password)";
    std::cout << Shown(Text(row[0])) << '\t' << state << '\n';
  }
  return kOk;
}

// The arguments are checked first, then both members, then the pair, so the first reason found is
// the one reported. Everything up to the insert only reads.
int AddFriendRow(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  const std::string fid = FriendIdArgument(context, args[1]);
  const std::string groupText = args.size() > 2 ? GroupArgument(context, args[2]) : std::string();
  // As the server refuses it: the stored bytes are the same member.
  if (fid == id)
    throw Refusal{kRefused, "a member cannot be their own friend ('" + Shown(id) + "')"};
  Connect(context);
  RequireMember(context, id);
  RequireMember(context, fid);
  const std::string where =
      " where id = " + Quoted(context, id) + " and FID = " + Quoted(context, fid);
  // Needed beside the duplicate-key handler below: a table that has no primary key yet would
  // accept the second row without an error.
  if (!Select(context, "select FID from tavu_flist" + where).empty())
    throw Refusal{kRefused, Shown(fid) + " is already in the list of " + Shown(id)};
  // NULL goes in without quotes when the argument was left out, while an empty argument becomes a
  // quoted empty string.
  const std::string group = args.size() > 2 ? Quoted(context, groupText) : "NULL";
  try {
    Change(context, "insert into tavu_flist (id, FID, GROUP_NAME) values (" + Quoted(context, id) +
                        ", " + Quoted(context, fid) + ", " + group + ")");
  } catch (const mysqlpp::BadQuery& e) {
    // Reached when the table has its key and another writer stored the pair after the select
    // above.
    if (e.errnum() == 1062)
      throw Refusal{kRefused, Shown(fid) + " is already in the list of " + Shown(id)};
    throw;
  }
  std::cout << "added " << Shown(fid) << " to the list of " << Shown(id) << "\n";
  return kOk;
}

int SetGroup(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  const std::string fid = FriendIdArgument(context, args[1]);
  const std::string group = GroupArgument(context, args[2]);
  Connect(context);
  const std::string where =
      " where id = " + Quoted(context, id) + " and FID = " + Quoted(context, fid);
  // Whether the friend is there is read from this select and not from the update's count, which by
  // default is 0 when the group is already the wanted one. More than one row is possible in a
  // table without the key, and the update files them all.
  const size_t rows = Select(context, "select FID from tavu_flist" + where).size();
  if (rows == 0) throw Refusal{kRefused, Shown(fid) + " is not in the list of " + Shown(id)};
  Change(context, "update tavu_flist set GROUP_NAME = " + Quoted(context, group) + where);
  std::cout << "group of " << Shown(fid) << " in the list of " << Shown(id) << " set ("
            << Counted(rows, "row", "rows") << ")\n";
  return kOk;
}

// Makes no check that either id is a member; only the deleted rows count. So it also clears the
// row of a member listed as their own friend, when the same id is given twice.
int RemoveFriendRow(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  const std::string fid = FriendIdArgument(context, args[1]);
  Connect(context);
  // Any row of the pair goes, also one whose friend is no member any more.
  const unsigned long long rows =
      Change(context, "delete from tavu_flist where id = " + Quoted(context, id) +
                          " and FID = " + Quoted(context, fid));
  if (rows == 0) throw Refusal{kRefused, Shown(fid) + " is not in the list of " + Shown(id)};
  std::cout << "removed " << Shown(fid) << " from the list of " << Shown(id) << "\n";
  return kOk;
}

// A missing group and an empty one look the same here: Text turns NULL into an empty string, and
// nothing follows the tab.
int ListFriends(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  Connect(context);
  RequireMember(context, id);
  // In the server's order, as a client sees the list.
  for (const mysqlpp::Row& row :
       Select(context, "select FID, GROUP_NAME from tavu_flist where id = " + Quoted(context, id) +
                           " order by FID, GROUP_NAME"))
    std::cout << Shown(Text(row[0])) << '\t' << Shown(Text(row[1])) << '\n';
  return kOk;
}

// The columns of tavu_flist's primary key, in key order; empty for none.
std::vector<std::string> FriendListKey(Context& context) {
  // The server gives one row per column of the index, so a key on (id, FID) comes back as two
  // entries, "id" and "FID".
  std::vector<std::string> columns;
  for (const mysqlpp::Row& row :
       Select(context, "show keys from tavu_flist where Key_name = 'PRIMARY'"))
    columns.push_back(Text(row["Column_name"]));
  return columns;
}

// The order matters, as the key is used from its first column: (FID, id) is not accepted. Case
// does not, since MySQL's column names ignore it, so "fid" matches too.
bool IsFriendListKey(const std::vector<std::string>& columns) {
  const auto same = [](const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
  };
  return columns.size() == 2 && same(columns[0], "id") && same(columns[1], "FID");
}

// One friend entry stored more than once; rows is how many times, at least 2 from DuplicatePairs.
struct StoredPair {
  std::string id;
  std::string fid;
  unsigned long long rows;
};

// The (id, FID) pairs stored more than once.
std::vector<StoredPair> DuplicatePairs(Context& context) {
  // The grouping compares values by the columns' collation, as the primary key will, so it finds
  // the pairs that would clash in the key and not just those with equal bytes.
  std::vector<StoredPair> pairs;
  for (const mysqlpp::Row& row : Select(context,
                                        "select id, FID, count(*) from tavu_flist group by id, FID "
                                        "having count(*) > 1 order by id, FID"))
    pairs.push_back({Text(row[0]), Text(row[1]), row[2].conv<unsigned long long>(0)});
  return pairs;
}

// The members whose own id is in their friend list (older servers stored
// such rows).
std::vector<std::string> SelfFriends(Context& context) {
  // Gives one entry per row, so an id appears twice when its row is stored twice.
  std::vector<std::string> ids;
  for (const mysqlpp::Row& row :
       Select(context, "select id from tavu_flist where FID = id order by id"))
    ids.push_back(Text(row[0]));
  return ids;
}

// Keeps NULL apart from an empty string: the first reads "no group", the second "group ''".
std::string GroupShown(const mysqlpp::String& group) {
  return group.is_null() ? "no group" : "group '" + Shown(Text(group)) + "'";
}

// Older tables let a friend be stored twice. Keeps one row per (id, FID),
// the one with a group if there is one, and adds the primary key.
//
// MariaDB commits before any ALTER TABLE, so the removal and the new key
// cannot share one transaction. The removals run as one transaction, the
// key change commits it and runs on its own, and a write lock on the table
// from the first removal to the new key keeps every other writer out in
// between: no duplicate can come back, and nobody sees the table half done.
int Upgrade(Context& context, const Arguments&) {
  Connect(context);
  // The table of kept lines, new to older installations, comes first: on
  // its own, as it touches nothing else.
  if (Select(context,
             "select table_name from information_schema.tables where table_schema = "
             "database() and table_name = 'tavu_kept'")
          .empty()) {
    // Reuses the schema's own text, picked by the table's name. Comment lines are already gone, so
    // only SQL can match, and a statement for another table must not mention this name or it would
    // run here too.
    for (const std::string& statement : SchemaStatements())
      if (statement.find("tavu_kept") != std::string::npos) Change(context, statement);
    std::cout << "table tavu_kept added (lines kept for members who are away)\n";
  }
  // Three cases follow: the right key means that there is nothing to do, no key means that the
  // work goes on, and any other key is refused, because replacing it is left to the operator.
  const std::vector<std::string> key = FriendListKey(context);
  if (IsFriendListKey(key)) {
    std::cout << "tavu_flist has its primary key (id, FID) already; nothing to do\n";
    return kOk;
  }
  if (!key.empty()) {
    std::string columns;
    for (const std::string& column : key) columns += (columns.empty() ? "" : ", ") + column;
    throw Refusal{kRefused, "tavu_flist has a primary key on (" + columns +
                                "), not on (id, FID); change it by hand"};
  }
  // Autocommit goes off in place of a "start transaction", because that statement would release
  // table locks, and taking a lock commits an open transaction. This way the first delete opens
  // the transaction with the lock already held.
  Change(context, "set autocommit = 0");
  // Until the unlock this connection may use no table but tavu_flist, so a statement on another
  // one inside the loop would fail.
  Change(context, "lock tables tavu_flist write");
  // Collected and not printed at once: a rollback could still bring these rows back.
  std::vector<std::string> removed;
  // Tells the handler on which side of the implicit commit an error fell: false means that the
  // removals can still be undone, true that they are final.
  bool keyStarted = false;
  try {
    // The pairs are read with the lock held, so no writer can add or drop one between this list
    // and the deletes.
    for (const StoredPair& pair : DuplicatePairs(context)) {
      const std::string where =
          " where id = " + Quoted(context, pair.id) + " and FID = " + Quoted(context, pair.fid);
      // "is null" sorts as 0 or 1, so rows with a group come first and, among them, the lowest
      // name. Of NULL, 'work' and 'family', the row with 'family' is kept and the other two are
      // reported.
      const mysqlpp::StoreQueryResult rows =
          Select(context, "select GROUP_NAME from tavu_flist" + where +
                              " order by GROUP_NAME is null, GROUP_NAME");
      // rows[0] below needs at least one row.
      if (rows.empty()) continue;
      // Refers to the client's stored result, so it stays valid after the rows are deleted on the
      // server.
      const mysqlpp::String& kept = rows[0][0];
      // Removes all rows of the pair and puts one back: without a key, two identical rows cannot
      // be told apart in a where clause, so deleting only the extra one could not be written this
      // way.
      Change(context, "delete from tavu_flist" + where);
      Change(context, "insert into tavu_flist (id, FID, GROUP_NAME) values (" +
                          Quoted(context, pair.id) + ", " + Quoted(context, pair.fid) + ", " +
                          (kept.is_null() ? std::string("NULL") : Quoted(context, Text(kept))) +
                          ")");
      // Starts at 1 because row 0 is the one put back: three stored rows give two messages.
      for (size_t i = 1; i < rows.size(); ++i)
        removed.push_back("removed a second row of " + Shown(pair.fid) + " in the list of " +
                          Shown(pair.id) + " (" + GroupShown(rows[i][0]) + "; kept the row with " +
                          GroupShown(kept) + ")");
    }
    // Must be set before the statement and not after it: the alter commits the removals first, so
    // even when it then fails there is nothing left to roll back.
    keyStarted = true;
    Change(context, "alter table tavu_flist add primary key (id, FID)");
  } catch (const mysqlpp::Exception& e) {
    // When the connection itself is lost, these fail as well. Their errors are dropped so that the
    // first one, which says what went wrong, is the one reported.
    try {
      Change(context, "rollback");
      Change(context, "unlock tables");
    } catch (const mysqlpp::Exception&) {
    }
    // The inner handler has ended, so this rethrows the first error. The removals were rolled
    // back, and the collected lines are left unprinted because they did not happen.
    if (!keyStarted) throw;
    // The rows are gone for good although the command fails, so the operator must still learn
    // which ones.
    for (const std::string& line : removed) std::cout << line << '\n';
    throw Refusal{kFailed,
                  "the rows above were removed, but adding the primary key (id, FID) "
                  "failed: " +
                      std::string(e.what())};
  }
  // Reached only after the alter, which has committed the removals, so no change is open when the
  // lock goes.
  Change(context, "unlock tables");
  Change(context, "set autocommit = 1");
  for (const std::string& line : removed) std::cout << line << '\n';
  std::cout << Counted(removed.size(), "duplicate row", "duplicate rows")
            << " removed; primary key (id, FID) added to tavu_flist\n";
  return kOk;
}

// Seconds since 1970 as the terminal shows a time: UTC, to the second.
std::string UtcTime(const mysqlpp::String& seconds) {
  // NULL becomes an empty string and then 0, shown as 1970-01-01 00:00:00; 86400 gives 1970-01-02
  // 00:00:00.
  const auto time = static_cast<std::time_t>(std::strtoll(Text(seconds).c_str(), nullptr, 10));
  // The question mark stays when gmtime cannot express the value.
  char text[32] = "?";
  // One thread: the shared result of gmtime is safe here.
  const std::tm* parts = std::gmtime(&time);
  if (parts != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", parts);
  return text;
}

// Sender and text go through Shown, which escapes control bytes, so a tab or newline inside a kept
// line cannot upset the one-line, tab-separated output.
int ListKept(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  Connect(context);
  RequireMember(context, id);
  // In the order they are handed over, oldest first.
  for (const mysqlpp::Row& row :
       Select(context, "select sent_at, sender, text from tavu_kept where id = " +
                           Quoted(context, id) + " order by line_id"))
    std::cout << UtcTime(row[0]) << '\t' << Shown(Text(row[1])) << '\t' << Shown(Text(row[2]))
              << '\n';
  return kOk;
}

int ClearKept(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  Connect(context);
  // Without this a mistyped id would read as a success with 0 lines; a real member with no kept
  // lines still ends with kOk.
  RequireMember(context, id);
  const unsigned long long removed =
      Change(context, "delete from tavu_kept where id = " + Quoted(context, id));
  std::cout << Counted(removed, "kept line", "kept lines") << " of " << Shown(id) << " removed\n";
  return kOk;
}

// Reports as much as it can before it ends: a finding sets the status to kRefused and the checks
// go on, while a failed connect ends the command with kFailed. The status only ever goes from kOk
// to kRefused.
int Check(Context& context, const Arguments&) {
  const DatabaseSettings& s = context.settings;
  // Printed before connecting, so the operator sees which settings were used even when the
  // database cannot be reached.
  std::cout << "db_name = " << s.db_name << "\ndb_host = " << s.db_host
            << "\ndb_user = " << s.db_user
            << "\ndb_password = " << (s.db_password.empty() ? "(empty)" : "(set)") << "\n";
  Connect(context);
  std::cout << "database reachable\n";
  int status = kOk;
  // "limit 0" fetches no rows, yet the server must still find the table and each named column, so
  // a table that lacks a column is reported as well.
  const struct {
    const char* name;
    const char* probe;
  } tables[] = {
      {"tavu_member", "select id, pass from tavu_member limit 0"},
      {"tavu_flist", "select id, FID, GROUP_NAME from tavu_flist limit 0"},
      {"tavu_kept", "select line_id, id, sender, text, sent_at from tavu_kept limit 0"},
  };
  // The later checks run only on tables that passed their probe; on another one their queries
  // would throw and cut the report short.
  bool membersReadable = false;
  bool friendsReadable = false;
  for (const auto& table : tables) {
    try {
      Select(context, table.probe);
      std::cout << "table " << table.name << " present\n";
      if (std::strcmp(table.name, "tavu_member") == 0) membersReadable = true;
      if (std::strcmp(table.name, "tavu_flist") == 0) friendsReadable = true;
    } catch (const mysqlpp::BadQuery& e) {
      std::cout << "table " << table.name << " missing or unreadable: " << e.what()
                << (std::strcmp(table.name, "tavu_kept") == 0 ? " (tav-admin upgrade adds it)" : "")
                << "\n";
      status = kRefused;
    }
  }
  if (friendsReadable) {
    if (IsFriendListKey(FriendListKey(context))) {
      std::cout << "table tavu_flist has its primary key (id, FID)\n";
    } else {
      std::cout << "table tavu_flist has no primary key on (id, FID): a friend can be stored "
                   "twice (tav-admin upgrade adds it)\n";
      status = kRefused;
    }
    // Looked up whatever the key is. With (id, FID) as the key there can be none; without it, this
    // shows what upgrade would remove.
    const std::vector<StoredPair> pairs = DuplicatePairs(context);
    if (!pairs.empty()) {
      std::cout << Counted(pairs.size(), "friend", "friends")
                << " stored more than once in tavu_flist (tav-admin upgrade keeps one row each):\n";
      for (const StoredPair& pair : pairs)
        std::cout << "  " << Shown(pair.id) << '\t' << Shown(pair.fid) << '\t'
                  << Counted(pair.rows, "row", "rows") << '\n';
      status = kRefused;
    }
    const std::vector<std::string> selves = SelfFriends(context);
    if (!selves.empty()) {
      std::cout << Counted(selves.size(), "member", "members")
                << " in their own friend list (tav-admin remove-friend ID ID takes the row out):\n";
      for (const std::string& id : selves) std::cout << "  " << Shown(id) << '\n';
      status = kRefused;
    }
  }
  // The friend-list findings above are kept in the status even when the passwords cannot be read.
  if (!membersReadable) return status;
  std::vector<std::string> offending;
  for (const mysqlpp::Row& row : Select(context, "select id, pass from tavu_member order by id"))
    if (row[1].is_null() || !IsPasswordHash(Text(row[1]))) offending.push_back(Text(row[0]));
  if (offending.empty()) {
    std::cout << "every stored password is a hash\n";
  } else {
    std::cout << Counted(offending.size(), "member", "members")
              << " without a password hash (they cannot log in):\n";
    for (const std::string& id : offending) std::cout << "  " << Shown(id) << "\n";
    status = kRefused;
  }
  return status;
}

// Safe to repeat: values that are already hashes are skipped, so a run that stopped halfway can be
// started again. Values it cannot use are named on standard error and do not change the exit
// status.
int ImportPlain(Context& context, const Arguments&) {
  Connect(context);
  unsigned long long changed = 0;
  for (const mysqlpp::Row& row : Select(context, "select id, pass from tavu_member order by id")) {
    const std::string id = Text(row[0]);
    const std::string pass = Text(row[1]);
    // Hashing a hash would make the hash's own text the password and lock the member out.
    if (!row[1].is_null() && IsPasswordHash(pass)) continue;
    // The last test catches a value that starts like an argon2 hash but was not accepted as one,
    // such as a truncated hash; taken as plain text, it would become a password that the member
    // does not know.
    if (row[1].is_null() || pass.empty() || pass.find('\0') != std::string::npos ||
        pass.compare(0, 7, "$argon2") == 0) {
      std::cerr << "member " << Shown(id)
                << ": stored value is no usable password; use set-password\n";
      continue;
    }
    std::string hash;
    if (!HashPassword(pass, context.options.moderate, hash))
      throw Refusal{kFailed, "hashing failed (out of memory?)"};
    // Only if the value is still the one read, should it change meanwhile.
    changed += Change(context, "update tavu_member set pass = " + Quoted(context, hash) +
                                   " where id = " + Quoted(context, id) +
                                   " and pass = " + Quoted(context, pass));
  }
  std::cout << Counted(changed, "password", "passwords") << " hashed\n";
  return kOk;
}

// The running server's answer to one control request: its lines after "ok";
// an "error" answer is refused.
std::vector<std::string> AskServer(Context& context, const ControlCommand& command) {
  // The path comes from the settings and the config file's name; with neither it can be empty, and
  // there is nowhere to connect to.
  const std::string path = ControlSocketPath(context.settings, context.options.configPath);
  if (path.empty())
    throw Refusal{kFailed, "no control socket: give --config FILE or set control_socket"};
  std::string answer, error;
  if (!AskControlSocket(path, command.Line(), answer, error)) throw Refusal{kFailed, error};
  std::vector<std::string> lines;
  // Splits at newlines, with or without one at the end: "ok\nended 2\n" gives "ok" and "ended 2",
  // and no empty line after them.
  for (size_t start = 0; start < answer.size();) {
    const size_t end = answer.find('\n', start);
    lines.push_back(answer.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? answer.size() : end + 1;
  }
  if (lines.empty()) throw Refusal{kFailed, "the server gave no answer"};
  // Tested before the "ok" check, so that the server's own reason reaches the operator and not the
  // message about an unreadable answer.
  if (lines[0].compare(0, 6, "error ") == 0) throw Refusal{kRefused, lines[0].substr(6)};
  if (lines[0] != "ok") throw Refusal{kFailed, "the server's answer does not read"};
  lines.erase(lines.begin());
  // On a cluster: other nodes that gave no answer in time.
  if (!lines.empty() && lines.back().compare(0, 11, "unanswered ") == 0) {
    // Goes to standard error, so a script reading the list from standard output is not disturbed.
    std::cerr << "tav-admin: " << lines.back().substr(11)
              << " other node(s) of the cluster did not answer in time\n";
    // Must go before the lines are returned: Online would take it for a session and refuse the
    // answer.
    lines.pop_back();
  }
  return lines;
}

// The number after word in an answer's first line ("ended 2").
unsigned long long AnswerCount(const std::vector<std::string>& lines, const std::string& word) {
  // The word must be followed by a space. For "ended 2" that makes 6 characters to skip, and the
  // number is read from "2".
  if (lines.empty() || lines[0].compare(0, word.size() + 1, word + " ") != 0)
    throw Refusal{kFailed, "the server's answer does not read"};
  return std::strtoull(lines[0].c_str() + word.size() + 1, nullptr, 10);
}

int Online(Context& context, const Arguments&) {
  for (const std::string& line :
       AskServer(context, ControlCommand(ControlCommand::Kind::kOnline, ""))) {
    // The id stands encoded before the first tab, so whatever bytes it holds cannot be mistaken
    // for a separator. The rest of the line is printed as the server sent it, its leading tab
    // included.
    const size_t tab = line.find('\t');
    std::string id;
    if (tab == std::string::npos || !ControlCommand::Unhex(line.substr(0, tab), id))
      throw Refusal{kFailed, "the server's answer does not read"};
    std::cout << Shown(id) << line.substr(tab) << '\n';
  }
  return kOk;
}

// Asks only the server, with no look at the member table, so an id that does not exist gets the
// same answer as one that is not logged in.
int Kick(Context& context, const Arguments& args) {
  const std::string id = MemberIdArgument(context, args[0]);
  const unsigned long long ended =
      AnswerCount(AskServer(context, ControlCommand(ControlCommand::Kind::kKick, id)), "ended");
  if (ended == 0) throw Refusal{kRefused, "member " + Shown(id) + " is not logged in"};
  std::cout << Counted(ended, "session", "sessions") << " of member " << Shown(id) << " ended\n";
  return kOk;
}

int Notice(Context& context, const Arguments& args) {
  // Converted like an id, but with no length check on this side.
  const std::string text = Wire(context, "notice", args[0]);
  const unsigned long long reached = AnswerCount(
      AskServer(context, ControlCommand(ControlCommand::Kind::kNotice, text)), "reached");
  std::cout << "notice sent to " << Counted(reached, "member", "members") << '\n';
  return kOk;
}

// Prints the lines as they came, without decoding them, so a line the server adds shows up with no
// change here.
int Status(Context& context, const Arguments&) {
  for (const std::string& line :
       AskServer(context, ControlCommand(ControlCommand::Kind::kStatus, "")))
    std::cout << line << '\n';
  return kOk;
}

// A row of the command table. Run finds it by name, checks the argument count against it and calls
// run.
struct Command {
  const char* name;
  // Only shown, never parsed: it has to be kept in step with minArgs and maxArgs by hand.
  const char* arguments;
  // Run enforces both bounds before the call, which is why the commands index args with no check
  // of their own. Raising a command's use of args without raising this would read past the end.
  size_t minArgs;
  size_t maxArgs;
  int (*run)(Context&, const Arguments&);
  const char* summary;  // one line for the list of commands
  const char* help;
};

// Lookup, usage text and help all read this table, so a new command needs just its function and a
// row here. The usage text lists the commands in this order.
const Command kCommands[] = {
    {"init", "", 0, 0, Init, "creates the tables that are missing",
     "Creates the tables tavu_member, tavu_flist and tavu_kept in db_name when they\n"
     "are missing."},
    {"add-member", "ID", 1, 1, AddMember, "adds a member; the password comes from standard input",
     "Adds member ID (1 to 16 bytes). The password (1 to 16 bytes) is read from\n"
     "standard input: one line, or typed twice without echo on a terminal."},
    {"set-password", "ID", 1, 1, SetPassword, "sets a member's password from standard input",
     "Sets the password of member ID, read as for add-member."},
    {"remove-member", "ID", 1, 1, RemoveMember,
     "removes a member and every friend-list row naming it",
     "Removes member ID with its friend list and the entries for it in other\n"
     "members' lists (which its friends could no longer delete), in one transaction."},
    {"list-members", "", 0, 0, ListMembers,
     "lists the members and whether their passwords are hashes",
     "Lists the members, each with whether its stored password is a hash."},
    {"add-friend", "ID FID [GROUP]", 2, 3, AddFriendRow, "adds a friend to a member's list",
     "Adds member FID to the list of member ID, filed under GROUP (none if left out).\n"
     "A member cannot be their own friend."},
    {"set-group", "ID FID GROUP", 3, 3, SetGroup, "files a friend under a group",
     "Files friend FID in the list of member ID under GROUP."},
    {"remove-friend", "ID FID", 2, 2, RemoveFriendRow, "removes a friend from a member's list",
     "Removes FID from the list of member ID (also when FID is no member any more)."},
    {"list-friends", "ID", 1, 1, ListFriends, "lists a member's friends with their groups",
     "Lists the friends of member ID with their groups, one per line, tab-separated,\n"
     "in the order the server sends them."},
    {"kept", "ID", 1, 1, ListKept, "lists the lines kept for a member who is away",
     "Lists the lines kept for member ID (offline_lines), oldest first, one per line,\n"
     "tab-separated: the time sent (UTC), the sender, the text."},
    {"clear-kept", "ID", 1, 1, ClearKept, "removes the lines kept for a member",
     "Removes every line kept for member ID and says how many there were."},
    {"check", "", 0, 0, Check, "checks the settings, the tables and the stored passwords",
     "Shows the settings (not the password), then checks that the database answers,\n"
     "that the tables are there and that every stored password is a hash;\n"
     "lists the members whose password is not, friends stored twice and members\n"
     "in their own friend list. Status 1 when something is wrong."},
    {"upgrade", "", 0, 0, Upgrade,
     "adds the kept-lines table, removes duplicate friends, adds the friend-list key",
     "Brings an older installation up to date: adds the table tavu_kept when it is\n"
     "missing; in tavu_flist removes second rows of a friend in the same list (keeping\n"
     "the one with a group, and naming the others) and adds the primary key (id, FID),\n"
     "with the table locked throughout."},
    {"import-plain", "", 0, 0, ImportPlain, "hashes passwords stored as plain text",
     "Replaces every stored password that is plain text by its hash, in place, and\n"
     "says how many changed. Members with an empty or NULL value are named and left."},
    {"online", "", 0, 0, Online, "lists the members logged in to the running server",
     "Lists every logged-in session of the running server, one per line, tab-separated:\n"
     "member id, node, address, log-in time (UTC). Asks the server through its control\n"
     "socket (control_socket), as kick, notice and status do."},
    {"kick", "ID", 1, 1, Kick, "ends every session of a member on the running server",
     "Ends every session of member ID on the running server: its clients see the\n"
     "connection closed. Status 1 when the member is not logged in."},
    {"notice", "TEXT", 1, 1, Notice, "sends a talk line to every logged-in member",
     "Sends TEXT as a talk line to every member logged in to the running server,\n"
     "from the sender id notice_sender (default server)."},
    {"status", "", 0, 0, Status, "shows the running server's seats, connections, database, cluster",
     "Shows the running server's node name, seats in use and the limit, connections,\n"
     "logged-in sessions, whether the database is up, and the cluster's state."},
};

void PrintUsage(std::ostream& out) {
  out << "usage: tav-admin [--config FILE] [--moderate] [--encoding cp949|utf-8] COMMAND [ARGS]\n"
         "       tav-admin COMMAND --help | --help | --version\n\n"
         "Settings: FILE (name = value lines: db_name, db_host, db_user, db_password,\n"
         "control_socket), then the variables TAV_DB_NAME, TAV_DB_HOST, TAV_DB_USER,\n"
         "TAV_DB_PASSWORD, TAV_CONTROL_SOCKET.\n"
         "--moderate hashes new passwords with libsodium's moderate limits instead of\n"
         "the default (argon2id, 2 passes, 19 MiB).\n"
         "--encoding is how ids and groups are stored, as the client sends them\n"
         "(default cp949); they are typed and shown in the terminal's encoding.\n\nCommands:\n";
  // The widest "name arguments" sets the column: "add-friend ID FID [GROUP]" is 25 characters, so
  // "kick ID", with 7, gets 20 spaces before its summary. As width is the maximum, the subtraction
  // below cannot wrap.
  size_t width = 0;
  for (const Command& c : kCommands)
    width = std::max(width, std::strlen(c.name) + 1 + std::strlen(c.arguments));
  for (const Command& c : kCommands) {
    const std::string usage = std::string(c.name) + ' ' + c.arguments;
    out << "  " << usage << std::string(width + 2 - usage.size(), ' ') << c.summary << '\n';
  }
  out << "\nExit status: 0 done, 1 refused or not found, 2 usage or database error.\n";
}

void PrintCommandHelp(const Command& c) {
  std::cout << "usage: tav-admin [--config FILE] [--moderate] " << c.name << ' ' << c.arguments
            << "\n\n"
            << c.help << '\n';
}

// Matches the whole name, case included; nullptr means unknown. The pointer is into the constant
// table, so nobody frees it.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Returns the exit status, so that Run can print the message and leave in one statement.
int UsageError(const std::string& message) {
  std::cerr << "tav-admin: " << message << " (try --help)\n";
  return kFailed;
}

// Parses in two loops, one for options before the command and one for arguments mixed with options
// after it, then sets up codec, settings and libsodium, and runs the command last. Nothing is
// opened until the whole command line has been accepted. --config is known only to the first loop;
// after the command it is an unknown option.
int Run(int argc, char** argv) {
  Context context;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      // The break skips the loop's own increment, so the "--" is stepped over by hand.
      ++i;
      break;
    } else if (option == "--help") {
      PrintUsage(std::cout);
      return kOk;
    } else if (option == "--version") {
      std::cout << "tav-admin " << TAV_VERSION << '\n';
      return kOk;
    } else if (option == "--moderate") {
      context.options.moderate = true;
    } else if (option == "--encoding") {
      // Takes the next argument as the value; reaching argc means that there is none.
      if (++i == argc) return UsageError("--encoding needs cp949 or utf-8");
      context.options.encoding = argv[i];
    } else if (option.compare(0, 11, "--encoding=") == 0) {
      context.options.encoding = option.substr(11);
    } else if (option == "--config") {
      if (++i == argc) return UsageError("--config needs a value");
      context.options.configPath = argv[i];
      if (context.options.configPath.empty()) return UsageError("--config needs a file name");
    } else if (option.compare(0, 9, "--config=") == 0) {
      // 9 is the length of "--config=".
      context.options.configPath = option.substr(9);
      if (context.options.configPath.empty()) return UsageError("--config needs a file name");
    } else {
      return UsageError("unknown option '" + option + "'");
    }
  }
  if (i == argc) return UsageError("no command given");
  const std::string name = argv[i++];
  if (name == "help") {
    if (i == argc) {
      PrintUsage(std::cout);
      return kOk;
    }
    const Command* c = FindCommand(argv[i]);
    if (c == nullptr) return UsageError(std::string("unknown command ") + argv[i]);
    PrintCommandHelp(*c);
    return kOk;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) return UsageError("unknown command " + name);

  Arguments args;
  // Set by the first "--" after the command, which is itself dropped; a later one is an ordinary
  // argument. So "notice -- --sale" sends "--sale".
  bool optionsEnd = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && arg == "--help") {
      // Answered before the arguments are counted, so "kick --help" works without an ID.
      PrintCommandHelp(*command);
      return kOk;
    } else if (!optionsEnd && arg == "--moderate") {
      context.options.moderate = true;
    } else if (!optionsEnd && arg == "--encoding") {
      if (++i == argc) return UsageError("--encoding needs cp949 or utf-8");
      context.options.encoding = argv[i];
    } else if (!optionsEnd && arg.compare(0, 11, "--encoding=") == 0) {
      context.options.encoding = arg.substr(11);
    } else if (!optionsEnd && arg.compare(0, 2, "--") == 0) {
      // Has to stay behind the known options. Refusing the rest keeps a mistyped option from being
      // taken for an id or a notice.
      return UsageError("unknown option " + arg +
                        " (put -- before an argument that starts with --)");
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < command->minArgs || args.size() > command->maxArgs) {
    return UsageError(std::string("usage: tav-admin ") + command->name + ' ' + command->arguments);
  }

  // Checked only here because either loop can set it. An empty result means that the name is not a
  // known encoding.
  const std::string wire = TextCodec::WireEncodingName(context.options.encoding);
  if (wire.empty())
    return UsageError("--encoding takes cp949 or utf-8, not '" + context.options.encoding + "'");
  std::string error;
  // The local side comes from the locale, so setlocale must have run, as it does in main.
  context.codec = TextCodec::Create(TextCodec::LocaleEncoding(), wire, &error);
  if (context.codec == nullptr) {
    std::cerr << "tav-admin: " << error << '\n';
    return kFailed;
  }
  // Borrowed from the context, which lives until Run returns; nothing uses Shown after that.
  shownCodec = context.codec.get();

  if (!context.options.configPath.empty() &&
      !LoadSettingsFile(context.options.configPath, context.settings, error)) {
    std::cerr << "tav-admin: " << error << '\n';
    return kFailed;
  }
  // Comes after the file, so that a variable overrides the same setting there.
  ApplySettingsEnvironment(context.settings);
  // Must precede any hashing. libsodium returns 1 when it was already started, so only a negative
  // value is a failure.
  if (sodium_init() < 0) {
    std::cerr << "tav-admin: the password hashing library did not start\n";
    return kFailed;
  }

  try {
    // By the time a handler below runs, the command's locals are gone and an open TransactionScope
    // has sent its rollback.
    return command->run(context, args);
  } catch (const Refusal& refusal) {
    std::cerr << "tav-admin: " << refusal.message << '\n';
    return refusal.status;
  } catch (const mysqlpp::Exception& e) {
    std::cerr << "tav-admin: database error: " << e.what() << '\n';
    return kFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A C++ program starts in the "C" locale; without this call the terminal's real encoding would
  // stay unknown and typed ids would be converted from the wrong one.
  std::setlocale(LC_ALL, "");
  return Run(argc, argv);
}
