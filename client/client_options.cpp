/*
 * Turns the program's arguments into a ClientOptions and checks them. Parse reads options up to
 * the first word that is not one, keeps the rest as the command, then checks how the options fit
 * together and holds the command against ClientCommand's table. For say it also runs
 * RecipientWords and SplitRecipients, so a malformed recipient list fails here. A failure comes
 * back as false with its text in *error, and *options may by then be partly filled.
 */
#include "client/client_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "client/client_command.h"

namespace {

bool ParsePort(const std::string& text, std::string* port) {
  // Five characters at most keep strtol far from overflow, and the digit check below keeps out the
  // signs and blanks it would accept. Leading zeros pass and are dropped: "00080" is stored as
  // "80".
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = std::to_string(value);
  return true;
}

bool ParseSeconds(const std::string& text, int* milliseconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // Written as !(seconds > 0) the test also refuses NaN, which compares false with everything. The
  // limit of 3600 keeps the milliseconds at 3600000 or less, well within int.
  if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 3600) return false;
  *milliseconds = static_cast<int>(seconds * 1000 + 0.5);
  // "1.5" gives 1500, but "0.0004" is above 0 and still rounds to 0 ms, so it is refused here.
  return *milliseconds > 0;
}

}  // namespace

// "bob, cid,bob" gives bob and cid. "bob,,cid", "bob," and an empty string each contain an empty
// piece and fail; the ids found before it stay in *recipients.
bool ClientOptions::SplitRecipients(const std::string& ids, std::vector<std::string>* recipients) {
  recipients->clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = ids.find(',', start);
    std::string id = ids.substr(start, comma == std::string::npos ? comma : comma - start);
    const size_t first = id.find_first_not_of(" \t");
    id = first == std::string::npos ? std::string()
                                    : id.substr(first, id.find_last_not_of(" \t") - first + 1);
    if (id.empty()) return false;
    // The server would send the line once per mention.
    if (std::find(recipients->begin(), recipients->end(), id) == recipients->end())
      recipients->push_back(id);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// With the words say, "bob,", cid, hi and first 1, "bob," leads on to cid, which has no comma, so
// the result is 2. A comma on the very last word has nothing to continue into and ends the list
// there. The result is 0 only when first is past the end.
size_t ClientOptions::RecipientWords(const std::vector<std::string>& words, size_t first) {
  size_t end = first;
  while (end < words.size() && !words[end].empty() && words[end].back() == ',' &&
         end + 1 < words.size())
    ++end;
  return end < words.size() ? end - first + 1 : 0;
}

bool ClientOptions::Parse(int argc, const char* const* argv, ClientOptions* options,
                          std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // Steps over the "--" itself, so the word after it becomes the command even if it starts with
    // a dash.
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" is too short to be an option and starts the command.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string value;
    bool hasValue = false;
    const size_t equals = arg.find('=');
    // Only the first "=" splits, so a value may contain more of them. A single-dash word is not
    // split.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      continue;
    }
    if (arg == "--version") {
      options->version = true;
      continue;
    }
    if (arg == "--json") {
      options->json = true;
      continue;
    }
    if (arg == "--tls") {
      options->tls = true;
      continue;
    }
    // An option with a value needs its name here and a branch below: without the branch its value
    // would be read and silently dropped.
    const bool takesValue = arg == "--host" || arg == "--port" || arg == "--encoding" ||
                            arg == "--id" || arg == "--password-file" || arg == "--timeout" ||
                            arg == "--ca";
    if (!takesValue) {
      *error = "unknown option " + arg;
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      // The next word is taken whatever it looks like, which is what lets "--password-file -"
      // work.
      value = argv[++i];
    }
    if (arg == "--host") {
      if (value.empty()) {
        *error = "--host needs a host name or address";
        return false;
      }
      options->host = value;
    } else if (arg == "--port") {
      if (!ParsePort(value, &options->port)) {
        *error = "--port needs a number from 1 to 65535, not '" + value + "'";
        return false;
      }
    } else if (arg == "--encoding") {
      options->encoding = value;
    } else if (arg == "--id") {
      options->id = value;
    } else if (arg == "--password-file") {
      options->passwordFile = value;
    } else if (arg == "--ca") {
      if (value.empty()) {
        *error = "--ca needs the file of the authority's certificate";
        return false;
      }
      options->caFile = value;
    } else if (arg == "--timeout") {
      if (!ParseSeconds(value, &options->timeoutMs)) {
        *error = "--timeout needs a number of seconds, not '" + value + "'";
        return false;
      }
    }
  }
  for (; i < argc; ++i) options->command.push_back(argv[i]);
  // Returns ahead of the checks below, so help and version work with an otherwise incomplete
  // command line.
  if (options->help || options->version) return true;

  if (!options->caFile.empty() && !options->tls) {
    *error = "--ca is for --tls connections";
    return false;
  }
  if (!options->id.empty() && options->passwordFile.empty()) {
    *error = "--id needs --password-file (a password is never taken on the command line)";
    return false;
  }
  if (options->command.empty()) return true;
  const std::string& name = options->command[0];
  // The command's own name is not counted, to match least and most in the table.
  const int given = static_cast<int>(options->command.size()) - 1;
  if (const ClientCommand* shape = ClientCommand::FindScripted(name)) {
    // A negative most skips the upper check: say needs 2 words or more, while add takes exactly 1.
    if (given < shape->least || (shape->most >= 0 && given > shape->most)) {
      *error = shape->Usage();
      return false;
    }
    if (options->id.empty()) {
      *error = name + " needs --id ID and --password-file FILE to log in with";
      return false;
    }
    if (shape->kind == ClientCommand::Kind::kSay) {
      const size_t words = RecipientWords(options->command, 1);
      std::string ids;
      // Joins the words of the list again, "bob," and "cid" to "bob, cid"; SplitRecipients drops
      // the blank.
      for (size_t w = 1; w < 1 + words; ++w) ids += (w > 1 ? " " : "") + options->command[w];
      // The command word, the list and at least one word of text are needed. "say bob, cid" has 3
      // words where 1 + 2 + 1 = 4 are needed, so it gets the usage line although it passed the
      // count check above.
      if (options->command.size() < 2 + words) {
        *error = shape->Usage();
        return false;
      }
      std::vector<std::string> recipients;
      if (!SplitRecipients(ids, &recipients)) {
        *error = "say: an empty recipient id in '" + ids + "'";
        return false;
      }
    }
    return true;
  }
  *error = "unknown command '" + name + "' (" + ClientCommand::ScriptedNames() + ")";
  return false;
}

// The command lines come from ClientCommand's table, but the option lines are fixed text: the
// defaults they name repeat the initial values in ClientOptions and have to change with them.
std::string ClientOptions::Usage() {
  return "usage: tav-client [OPTIONS]                        talk interactively\n"
         "       tav-client [OPTIONS] --id ID --password-file FILE COMMAND [ARGS]\n"
         "\n"
         "Commands (log in, run one, exit):\n" +
         ClientCommand::ScriptedHelp() +
         "\n"
         "Options:\n"
         "  --host HOST               server host (default localhost, IPv4)\n"
         "  --port N                  server port (default 1000)\n"
         "  --encoding cp949|utf-8    text encoding on the wire (default cp949)\n"
         "  --id ID                   member id to log in with\n"
         "  --password-file FILE      read the password from the first line of FILE\n"
         "                            (- for standard input)\n"
         "  --tls                     connect to the server's TLS port; its certificate\n"
         "                            must be valid for HOST and signed by a trusted\n"
         "                            authority (a failed check is exit status 2)\n"
         "  --ca FILE                 with --tls: trust only the authority in FILE (PEM)\n"
         "                            instead of the system's\n"
         "  --json                    one JSON object per line on standard output\n"
         "  --timeout SECONDS         how long to wait for each answer (default 5)\n"
         "  --help, --version\n"
         "\n"
         "Exit status: 0 done; 1 the server refused (log-in, add, delete, or a\n"
         "recipient not reached); 2 connection or usage error.\n"
         "\n" +
         ClientCommand::InteractiveSummary();
}
