/*
 * Holds the constant table of commands and builds the lookups and help texts from it. A null
 * scriptedHelp or interactiveHelp takes a row out of that mode, so the finder and the help text of
 * a mode skip the same rows. The finders return pointers into the table, which is never freed or
 * changed.
 */
#include "client/client_command.h"

namespace {

using Kind = ClientCommand::Kind;

// Rows fill the struct's members by position: a member added in the middle of ClientCommand shifts
// the values after it in every row.
const ClientCommand kCommands[] = {
    {Kind::kLogin, "login", nullptr, " ID", 1, 1, nullptr,
     "log in (the password is asked for, not shown)", true},
    {Kind::kFriends, "friends", nullptr, "", 0, 0,
     "list your friends: online or offline, id, group",
     "your friends: online or offline, id, group", true},
    {Kind::kAdd, "add", nullptr, " ID", 1, 1, "add a member to your friend list",
     "add a member to your friend list", true},
    {Kind::kDelete, "delete", nullptr, " ID", 1, 1, "delete a member from your friend list",
     "delete a member from your friend list", true},
    {Kind::kSay, "say", nullptr, " ID[,ID...] TEXT", 2, -1, "send a line to up to 6 members",
     "send a line to up to 6 members", true},
    {Kind::kListen, "listen", nullptr, "", 0, 0, "print the lines sent to you until stopped",
     nullptr, true},
    {Kind::kReconnect, "reconnect", nullptr, "", 0, 0, nullptr,
     "open a new connection (log in again after it)", false},
    {Kind::kHelp, "help", nullptr, "", 0, 0, nullptr, "this list", false},
    {Kind::kQuit, "quit", "exit", "", 0, 0, nullptr, "leave (Ctrl-D too)", false},
};

// "  say ID[,ID...] TEXT       send a line ...": the command in 26 columns.
std::string HelpLine(const ClientCommand& command, const char* text) {
  std::string line = std::string("  ") + command.name + command.arguments;
  // resize pads a short line but would also cut a long one: name and arguments have to stay within
  // 26 characters. The longest, say, takes 19.
  line.resize(28, ' ');
  return line + text + "\n";
}

}  // namespace

const ClientCommand* ClientCommand::All(size_t* count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

const ClientCommand* ClientCommand::FindScripted(const std::string& name) {
  for (const ClientCommand& command : kCommands)
    if (command.scriptedHelp != nullptr && name == command.name) return &command;
  return nullptr;
}

const ClientCommand* ClientCommand::FindInteractive(const std::string& name) {
  for (const ClientCommand& command : kCommands) {
    if (command.interactiveHelp == nullptr) continue;
    // The alias is tested for null first, because comparing a std::string with a null pointer is
    // undefined.
    if (name == command.name || (command.alias != nullptr && name == command.alias))
      return &command;
  }
  return nullptr;
}

std::string ClientCommand::Usage() const { return std::string("usage: ") + name + arguments; }

std::string ClientCommand::ScriptedHelp() {
  std::string text;
  for (const ClientCommand& command : kCommands)
    if (command.scriptedHelp != nullptr) text += HelpLine(command, command.scriptedHelp);
  return text;
}

std::string ClientCommand::InteractiveHelp() {
  std::string text;
  for (const ClientCommand& command : kCommands)
    if (command.interactiveHelp != nullptr) text += HelpLine(command, command.interactiveHelp);
  return text;
}

std::string ClientCommand::ScriptedNames() {
  std::string text;
  for (const ClientCommand& command : kCommands) {
    if (command.scriptedHelp == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += command.name;
  }
  return text;
}

std::string ClientCommand::InteractiveSummary() {
  // "Interactive commands: login ID, friends, ...", wrapped before 72 columns.
  std::string text, line = "Interactive commands:";
  // Counts the commands to be listed, so that the last one can end in a full stop instead of a
  // comma.
  size_t left = 0;
  for (const ClientCommand& command : kCommands)
    if (command.interactiveHelp != nullptr) ++left;
  for (const ClientCommand& command : kCommands) {
    if (command.interactiveHelp == nullptr) continue;
    const std::string piece =
        std::string(command.name) + command.arguments + (--left == 0 ? "." : ",");
    // The 1 is the joining space. After "delete ID," the line has 59 characters; a space and the
    // 20 of "say ID[,ID...] TEXT," would make 80, so say starts the second line.
    if (line.size() + 1 + piece.size() > 72) {
      text += line + "\n";
      line = piece;
    } else {
      line += " " + piece;
    }
  }
  // The last line is still in line, since text takes a line only when the next one starts.
  return text + line + "\n";
}
