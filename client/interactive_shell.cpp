// The interactive mode's commands, the same on every terminal; reading the
// terminal and drawing on it is interactive_terminal_posix.cpp's (readline)
// or interactive_terminal_windows.cpp's (a plain line reader).
#include "client/interactive_shell.h"

#include <cstdio>
#include <string>
#include <vector>

#include "client/client_command.h"
#include "client/script_runner.h"

namespace {

void Write(FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The first word of text from *position on; *position moves past it and the
// blanks after it.
std::string NextWord(const std::string& text, size_t* position) {
  size_t start = text.find_first_not_of(" \t", *position);
  if (start == std::string::npos) {
    *position = text.size();
    return "";
  }
  size_t end = text.find_first_of(" \t", start);
  if (end == std::string::npos) end = text.size();
  *position = text.find_first_not_of(" \t", end);
  if (*position == std::string::npos) *position = text.size();
  return text.substr(start, end - start);
}

// Shown after the commands by help.
const char kHelpEnd[] = "Lines sent to you appear above the prompt as they arrive.\n";

}  // namespace

InteractiveShell* InteractiveShell::current_ = nullptr;

InteractiveShell::InteractiveShell(const ClientOptions& options, TextCodec* codec)
    : options_(options), printer_(false), session_(codec, options.timeoutMs) {
  if (options.tls) session_.UseTls(options.caFile);
  // Friends coming and going show above the prompt, where the server can
  // tell them.
  session_.WantPresence(true);
  // Lines kept while away arrive after the log-in, and say names the
  // recipients a line was kept for.
  session_.WantKept(true, true);
}

void InteractiveShell::ShowIncoming() {
  if (!session_.IsConnected()) return;
  std::vector<MemberSession::TalkLine> lines;
  const CommandReport read = session_.ReadIncoming(&lines);
  for (const MemberSession::TalkLine& line : lines) Show(printer_.Talk(line));
  if (!read.Ok()) {
    CommandReport lost = read;
    lost.message += "; type reconnect, or quit";
    Show(printer_.Failure(lost));
    UpdatePrompt();
  }
}

void InteractiveShell::RunLogin(const std::string& id) {
  if (session_.IsLoggedIn()) {
    Show(printer_.Failure(CommandReport::Fail(CommandReport::Outcome::kUsageError,
                                              "already logged in as " + session_.LoggedInAs())));
    return;
  }
  if (!session_.IsHeard()) {
    Show(printer_.Failure(
        CommandReport::Fail(CommandReport::Outcome::kConnectionError,
                            "the server no longer listens to this connection; type reconnect")));
    return;
  }
  std::string password;
  if (!ReadPassword(&password)) {
    Show(printer_.Failure(
        CommandReport::Fail(CommandReport::Outcome::kUsageError, "log-in cancelled")));
    return;
  }
  const CommandReport result = session_.Login(id, password);
  password.assign(password.size(), '\0');
  if (result.Ok()) {
    lastLogin_ = id;
    lastLoginFromFile_ = false;
  }
  Show(printer_.Login(result, id));
}

void InteractiveShell::LoginFromFile() {
  std::string password, error;
  if (!ScriptRunner::ReadPasswordFile(options_.passwordFile, &password, &error)) {
    Show(printer_.Failure(CommandReport::Fail(CommandReport::Outcome::kUsageError, error)));
    return;
  }
  const CommandReport result = session_.Login(options_.id, password);
  password.assign(password.size(), '\0');
  if (result.Ok()) {
    lastLogin_ = options_.id;
    lastLoginFromFile_ = true;
  }
  Show(printer_.Login(result, options_.id));
}

void InteractiveShell::RunLine(const std::string& line) {
  size_t position = 0;
  const std::string command = NextWord(line, &position);
  if (command.empty()) return;
  const std::string rest = line.substr(position);
  const auto usage = [this](const std::string& text) {
    Show(printer_.Failure(CommandReport::Fail(CommandReport::Outcome::kUsageError, text)));
  };
  size_t afterArgument = position;
  const std::string argument = NextWord(line, &afterArgument);
  const bool oneArgument = !argument.empty() && afterArgument == line.size();

  // Without a connection only quit, help and reconnect run; any other word
  // is answered with the way back.
  const ClientCommand* found = ClientCommand::FindInteractive(command);
  if ((found == nullptr || found->needsConnection) && !session_.IsConnected())
    return usage("not connected to the server: type reconnect");
  if (found == nullptr) return usage("unknown command '" + command + "'; type help");
  switch (found->kind) {
    case ClientCommand::Kind::kQuit:
      quit_ = true;
      break;
    case ClientCommand::Kind::kHelp:
      Write(stdout, ClientCommand::InteractiveHelp() + kHelpEnd);
      break;
    case ClientCommand::Kind::kReconnect: {
      const CommandReport result = session_.Connect(options_.host, options_.port);
      Show(result.Ok() ? ResultPrinter::Output{"connected to " + options_.host + " port " +
                                                   options_.port + "\n",
                                               ""}
                       : printer_.Failure(result));
      // The member logged in before is logged in again: from the password
      // file it came from (standard input was read once, at the start), or
      // by asking again.
      if (result.Ok() && !lastLogin_.empty()) {
        if (lastLoginFromFile_ && options_.passwordFile != "-")
          LoginFromFile();
        else
          RunLogin(lastLogin_);
      }
      break;
    }
    case ClientCommand::Kind::kLogin:
      if (!oneArgument) return usage(found->Usage());
      RunLogin(argument);
      break;
    case ClientCommand::Kind::kFriends:
      if (!rest.empty()) return usage(found->Usage());
      Show(printer_.Friends(session_.Friends()));
      break;
    case ClientCommand::Kind::kAdd:
    case ClientCommand::Kind::kDelete: {
      if (!oneArgument) return usage(found->Usage());
      const CommandReport result = found->kind == ClientCommand::Kind::kAdd
                                       ? session_.Add(argument)
                                       : session_.Delete(argument);
      Show(printer_.FriendChange(result, command, argument));
      break;
    }
    case ClientCommand::Kind::kSay: {
      // "say bob, cid TEXT": a list may go on past a blank after a comma.
      std::string ids = argument;
      while (!ids.empty() && ids.back() == ',' && afterArgument < line.size())
        ids += " " + NextWord(line, &afterArgument);
      const std::string text = line.substr(afterArgument);
      std::vector<std::string> recipients;
      if (ids.empty() || text.empty()) return usage(found->Usage());
      if (!ClientOptions::SplitRecipients(ids, &recipients))
        return usage("an empty recipient id in '" + ids + "'");
      Show(printer_.Say(session_.Say(recipients, text)));
      break;
    }
    case ClientCommand::Kind::kListen:
      break;  // not an interactive command: the table has no help line for it
  }
}
