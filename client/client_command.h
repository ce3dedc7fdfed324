// ClientCommand: one command of tav-client. The table of them (All) is the
// one list that the scripted mode, the interactive mode, the argument check
// and the help texts all read: a command is added here and nowhere else.
// Plain constant data.
#pragma once

#include <cstddef>
#include <string>

struct ClientCommand {
  enum class Kind { kLogin, kFriends, kAdd, kDelete, kSay, kListen, kReconnect, kHelp, kQuit };

  Kind kind;
  const char* name;
  const char* alias;      // another name the interactive mode takes, or nullptr
  const char* arguments;  // as the help shows them: " ID", " ID[,ID...] TEXT"
  // Argument words a scripted command takes: the least, and the most (-1:
  // no bound, the rest is the text).
  int least;
  int most;
  const char* scriptedHelp;     // its line in --help, or nullptr: not a scripted command
  const char* interactiveHelp;  // its line in the interactive help, or nullptr
  bool needsConnection;         // interactive: refused while not connected

  // The whole table, in the order the help lists it.
  static const ClientCommand* All(size_t* count);
  // The scripted command called name, or nullptr.
  static const ClientCommand* FindScripted(const std::string& name);
  // The interactive command called name (or by its alias), or nullptr.
  static const ClientCommand* FindInteractive(const std::string& name);

  // "usage: add ID".
  std::string Usage() const;
  // The help lines of the scripted commands, of the interactive ones.
  static std::string ScriptedHelp();
  static std::string InteractiveHelp();
  // "friends, add, delete, say, listen": the scripted commands' names.
  static std::string ScriptedNames();
  // "Interactive commands: login ID, friends, ..., quit.": a paragraph for
  // --help, wrapped before 72 columns.
  static std::string InteractiveSummary();
};
