// tav-admin: the operator's tool for the member database. It reads the same
// settings as the server (--config FILE, then TAV_DB_*), connects as the
// user they name, runs one command and exits. Passwords come from standard
// input only, never from the command line, and are never printed.
//
// Exit status: 0 done; 1 refused or not found; 2 usage, settings or
// database error.

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <sodium.h>

#include "db/connect_failure.h"
#include "db/database_connection.h"
#include "db/database_settings.h"
#include "db/password_hash.h"
#include "db/printable_bytes.h"
#include "tools/password_input.h"
#include "tools/schema_sql.h"

namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kFailed = 2;

constexpr size_t kMaxMemberId = 16;  // tavu_member.id
constexpr size_t kMaxFriendText = 36;  // tavu_flist.FID and GROUP_NAME
constexpr size_t kMaxPassword = 16;  // a log-in request carries at most 16 bytes

// Thrown to end the command with a status and a message on standard error.
struct Refusal {
  int status;
  std::string message;
};

struct Options {
  std::string configPath;
  bool moderate = false;
};

struct Context {
  Options options;
  DatabaseSettings settings;
  mysqlpp::Connection connection{true};
};

using Arguments = std::vector<std::string>;

std::string Shown(const std::string& bytes) { return PrintableBytes(bytes); }

std::string Counted(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

void CheckLength(const std::string& what, const std::string& value, size_t min, size_t max) {
  if (value.size() < min || value.size() > max) {
    throw Refusal{kRefused, what + " '" + Shown(value) + "' must be " + std::to_string(min) +
                                " to " + std::to_string(max) + " bytes long"};
  }
}

void CheckMemberId(const std::string& id) { CheckLength("member id", id, 1, kMaxMemberId); }

void Connect(Context& context) {
  try {
    // No silent reconnect: the rest of a transaction would run outside it.
    OpenDatabaseConnection(context.connection, context.settings, false);
  } catch (const mysqlpp::Exception& e) {
    throw Refusal{kFailed, DescribeConnectFailure(e, context.settings)};
  }
}

mysqlpp::StoreQueryResult Select(Context& context, const std::string& statement) {
  mysqlpp::Query query = context.connection.query(statement);
  return query.store();
}

unsigned long long Change(Context& context, const std::string& statement) {
  mysqlpp::Query query = context.connection.query(statement);
  return query.execute().rows();
}

// The statement text with value quoted and escaped for the connection.
std::string Quoted(Context& context, const std::string& value) {
  mysqlpp::Query query = context.connection.query();
  query << mysqlpp::quote << value;
  return query.str();
}

std::string Text(const mysqlpp::String& value) {
  return value.is_null() ? std::string() : std::string(value.data(), value.length());
}

bool IsMember(Context& context, const std::string& id) {
  return !Select(context, "select id from tavu_member where id = " + Quoted(context, id)).empty();
}

void RequireMember(Context& context, const std::string& id) {
  if (!IsMember(context, id)) throw Refusal{kRefused, "no member '" + Shown(id) + "'"};
}

std::string NewPasswordHash(Context& context, const std::string& id) {
  std::string password, error;
  if (!ReadNewPassword("New password for " + Shown(id) + ": ", password, error))
    throw Refusal{kRefused, error};
  if (password.find('\0') != std::string::npos)
    throw Refusal{kRefused, "the password holds a NUL byte"};
  if (password.empty() || password.size() > kMaxPassword) {
    throw Refusal{kRefused, "the password must be 1 to " + std::to_string(kMaxPassword) +
                                " bytes long (what a log-in request carries)"};
  }
  std::string hash;
  if (!HashPassword(password, context.options.moderate, hash))
    throw Refusal{kFailed, "hashing the password failed (out of memory?)"};
  return hash;
}

// Starts a transaction and rolls it back unless Commit ran. A failed
// rollback is left to the server, which rolls back when the connection
// goes.
class TransactionScope {
 public:
  explicit TransactionScope(Context& context) : context_(context) {
    Change(context_, "start transaction");
  }
  ~TransactionScope() {
    if (done_) return;
    try {
      Change(context_, "rollback");
    } catch (const mysqlpp::Exception&) {
    }
  }
  void Commit() {
    Change(context_, "commit");
    done_ = true;
  }
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

 private:
  Context& context_;
  bool done_ = false;
};

// Statements of the schema, one by one: the connection runs one statement
// per query. Lines starting with `--` are comments.
std::vector<std::string> SchemaStatements() {
  std::string text;
  const std::string schema = kSchemaSql;
  size_t start = 0;
  while (start < schema.size()) {
    size_t end = schema.find('\n', start);
    if (end == std::string::npos) end = schema.size();
    const std::string line = schema.substr(start, end - start);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") != 0) text += line + "\n";
    start = end + 1;
  }
  std::vector<std::string> statements;
  size_t from = 0;
  for (size_t semicolon; (semicolon = text.find(';', from)) != std::string::npos;
       from = semicolon + 1) {
    const std::string statement = text.substr(from, semicolon - from);
    if (statement.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(statement);
  }
  return statements;
}

int Init(Context& context, const Arguments&) {
  Connect(context);
  for (const std::string& statement : SchemaStatements()) Change(context, statement);
  std::cout << "tables ready in database '" << context.settings.db_name << "'\n";
  return kOk;
}

int AddMember(Context& context, const Arguments& args) {
  const std::string& id = args[0];
  CheckMemberId(id);
  Connect(context);
  if (IsMember(context, id)) throw Refusal{kRefused, "member '" + Shown(id) + "' already exists"};
  const std::string hash = NewPasswordHash(context, id);
  try {
    Change(context, "insert into tavu_member (id, pass) values (" + Quoted(context, id) + ", " +
                        Quoted(context, hash) + ")");
  } catch (const mysqlpp::BadQuery& e) {
    if (e.errnum() == 1062) throw Refusal{kRefused, "member '" + Shown(id) + "' already exists"};
    throw;
  }
  std::cout << "added member " << Shown(id) << "\n";
  return kOk;
}

int SetPassword(Context& context, const Arguments& args) {
  const std::string& id = args[0];
  CheckMemberId(id);
  Connect(context);
  RequireMember(context, id);
  const std::string hash = NewPasswordHash(context, id);
  if (Change(context, "update tavu_member set pass = " + Quoted(context, hash) +
                          " where id = " + Quoted(context, id)) == 0)
    throw Refusal{kRefused, "no member '" + Shown(id) + "'"};
  std::cout << "password of " << Shown(id) << " set\n";
  return kOk;
}

int RemoveMember(Context& context, const Arguments& args) {
  const std::string& id = args[0];
  CheckMemberId(id);
  Connect(context);
  const std::string quotedId = Quoted(context, id);
  TransactionScope transaction(context);
  if (Change(context, "delete from tavu_member where id = " + quotedId) == 0)
    throw Refusal{kRefused, "no member '" + Shown(id) + "'"};
  const unsigned long long own = Change(context, "delete from tavu_flist where id = " + quotedId);
  const unsigned long long others = Change(context, "delete from tavu_flist where FID = " + quotedId);
  transaction.Commit();
  std::cout << "removed member " << Shown(id) << ", " << Counted(own, "row", "rows")
            << " of its friend list and " << Counted(others, "entry", "entries")
            << " for it in other lists\n";
  return kOk;
}

int ListMembers(Context& context, const Arguments&) {
  Connect(context);
  for (const mysqlpp::Row& row : Select(context, "select id, pass from tavu_member order by id")) {
    const char* state = row[1].is_null()               ? "null (needs set-password)"
                        : IsPasswordHash(Text(row[1])) ? "hash"
                                                       : "NOT A HASH (import-plain or set-password)";
    std::cout << Shown(Text(row[0])) << '\t' << state << '\n';
  }
  return kOk;
}

int AddFriendRow(Context& context, const Arguments& args) {
  const std::string& id = args[0];
  const std::string& fid = args[1];
  CheckMemberId(id);
  CheckLength("friend id", fid, 1, kMaxFriendText);
  if (args.size() > 2) CheckLength("group", args[2], 0, kMaxFriendText);
  Connect(context);
  RequireMember(context, id);
  RequireMember(context, fid);
  const std::string where = " where id = " + Quoted(context, id) + " and FID = " + Quoted(context, fid);
  if (!Select(context, "select FID from tavu_flist" + where).empty())
    throw Refusal{kRefused, Shown(fid) + " is already in the list of " + Shown(id)};
  const std::string group = args.size() > 2 ? Quoted(context, args[2]) : "NULL";
  Change(context, "insert into tavu_flist (id, FID, GROUP_NAME) values (" + Quoted(context, id) +
                      ", " + Quoted(context, fid) + ", " + group + ")");
  std::cout << "added " << Shown(fid) << " to the list of " << Shown(id) << "\n";
  return kOk;
}

int SetGroup(Context& context, const Arguments& args) {
  const std::string& id = args[0];
  const std::string& fid = args[1];
  CheckMemberId(id);
  CheckLength("friend id", fid, 1, kMaxFriendText);
  CheckLength("group", args[2], 0, kMaxFriendText);
  Connect(context);
  const std::string where = " where id = " + Quoted(context, id) + " and FID = " + Quoted(context, fid);
  const size_t rows = Select(context, "select FID from tavu_flist" + where).size();
  if (rows == 0) throw Refusal{kRefused, Shown(fid) + " is not in the list of " + Shown(id)};
  Change(context, "update tavu_flist set GROUP_NAME = " + Quoted(context, args[2]) + where);
  std::cout << "group of " << Shown(fid) << " in the list of " << Shown(id) << " set ("
            << Counted(rows, "row", "rows") << ")\n";
  return kOk;
}

int ListFriends(Context& context, const Arguments& args) {
  const std::string& id = args[0];
  CheckMemberId(id);
  Connect(context);
  // In the server's order, as a client sees the list.
  for (const mysqlpp::Row& row : Select(context, "select FID, GROUP_NAME from tavu_flist where id = " +
                                                     Quoted(context, id)))
    std::cout << Shown(Text(row[0])) << '\t' << Shown(Text(row[1])) << '\n';
  return kOk;
}

int Check(Context& context, const Arguments&) {
  const DatabaseSettings& s = context.settings;
  std::cout << "db_name = " << s.db_name << "\ndb_host = " << s.db_host << "\ndb_user = "
            << s.db_user << "\ndb_password = " << (s.db_password.empty() ? "(empty)" : "(set)")
            << "\n";
  Connect(context);
  std::cout << "database reachable\n";
  int status = kOk;
  const struct {
    const char* name;
    const char* probe;
  } tables[] = {
      {"tavu_member", "select id, pass from tavu_member limit 0"},
      {"tavu_flist", "select id, FID, GROUP_NAME from tavu_flist limit 0"},
  };
  bool membersReadable = false;
  for (const auto& table : tables) {
    try {
      Select(context, table.probe);
      std::cout << "table " << table.name << " present\n";
      if (std::strcmp(table.name, "tavu_member") == 0) membersReadable = true;
    } catch (const mysqlpp::BadQuery& e) {
      std::cout << "table " << table.name << " missing or unreadable: " << e.what() << "\n";
      status = kRefused;
    }
  }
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

int ImportPlain(Context& context, const Arguments&) {
  Connect(context);
  unsigned long long changed = 0;
  for (const mysqlpp::Row& row : Select(context, "select id, pass from tavu_member order by id")) {
    const std::string id = Text(row[0]);
    const std::string pass = Text(row[1]);
    if (!row[1].is_null() && IsPasswordHash(pass)) continue;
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

struct Command {
  const char* name;
  const char* arguments;
  size_t minArgs;
  size_t maxArgs;
  int (*run)(Context&, const Arguments&);
  const char* help;
};

const Command kCommands[] = {
    {"init", "", 0, 0, Init,
     "Creates the tables tavu_member and tavu_flist in db_name when they are missing."},
    {"add-member", "ID", 1, 1, AddMember,
     "Adds member ID (1 to 16 bytes). The password (1 to 16 bytes) is read from\n"
     "standard input: one line, or typed twice without echo on a terminal."},
    {"set-password", "ID", 1, 1, SetPassword,
     "Sets the password of member ID, read as for add-member."},
    {"remove-member", "ID", 1, 1, RemoveMember,
     "Removes member ID with its friend list and the entries for it in other\n"
     "members' lists (which its friends could no longer delete), in one transaction."},
    {"list-members", "", 0, 0, ListMembers,
     "Lists the members, each with whether its stored password is a hash."},
    {"add-friend", "ID FID [GROUP]", 2, 3, AddFriendRow,
     "Adds member FID to the list of member ID, filed under GROUP (none if left out)."},
    {"set-group", "ID FID GROUP", 3, 3, SetGroup,
     "Files friend FID in the list of member ID under GROUP."},
    {"list-friends", "ID", 1, 1, ListFriends,
     "Lists the friends of ID with their groups, one per line, tab-separated."},
    {"check", "", 0, 0, Check,
     "Shows the settings (not the password), then checks that the database answers,\n"
     "that both tables are there and that every stored password is a hash;\n"
     "lists the members whose password is not. Status 1 when something is wrong."},
    {"import-plain", "", 0, 0, ImportPlain,
     "Replaces every stored password that is plain text by its hash, in place, and\n"
     "says how many changed. Members with an empty or NULL value are named and left."},
};

void PrintUsage(std::ostream& out) {
  out << "usage: tav-admin [--config FILE] [--moderate] COMMAND [ARGS]\n"
         "       tav-admin COMMAND --help | --help | --version\n\n"
         "Settings: FILE (name = value lines: db_name, db_host, db_user, db_password),\n"
         "then the variables TAV_DB_NAME, TAV_DB_HOST, TAV_DB_USER, TAV_DB_PASSWORD.\n"
         "--moderate hashes new passwords with libsodium's moderate limits instead of\n"
         "the default (argon2id, 2 passes, 19 MiB).\n\nCommands:\n";
  for (const Command& c : kCommands) out << "  " << c.name << ' ' << c.arguments << '\n';
  out << "\nExit status: 0 done, 1 refused or not found, 2 usage or database error.\n";
}

void PrintCommandHelp(const Command& c) {
  std::cout << "usage: tav-admin [--config FILE] [--moderate] " << c.name << ' ' << c.arguments
            << "\n\n" << c.help << '\n';
}

const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int UsageError(const std::string& message) {
  std::cerr << "tav-admin: " << message << " (try --help)\n";
  return kFailed;
}

int Run(int argc, char** argv) {
  Context context;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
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
    } else if (option == "--config") {
      if (++i == argc) return UsageError("--config needs a value");
      context.options.configPath = argv[i];
      if (context.options.configPath.empty()) return UsageError("--config needs a file name");
    } else if (option.compare(0, 9, "--config=") == 0) {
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
  bool optionsEnd = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && arg == "--help") {
      PrintCommandHelp(*command);
      return kOk;
    } else if (!optionsEnd && arg == "--moderate") {
      context.options.moderate = true;
    } else if (!optionsEnd && arg.compare(0, 2, "--") == 0) {
      return UsageError("unknown option " + arg + " (put -- before an argument that starts with --)");
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < command->minArgs || args.size() > command->maxArgs) {
    return UsageError(std::string("usage: tav-admin ") + command->name + ' ' + command->arguments);
  }

  std::string error;
  if (!context.options.configPath.empty() &&
      !LoadSettingsFile(context.options.configPath, context.settings, error)) {
    std::cerr << "tav-admin: " << error << '\n';
    return kFailed;
  }
  ApplySettingsEnvironment(context.settings);
  if (sodium_init() < 0) {
    std::cerr << "tav-admin: the password hashing library did not start\n";
    return kFailed;
  }

  try {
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

int main(int argc, char** argv) { return Run(argc, argv); }
