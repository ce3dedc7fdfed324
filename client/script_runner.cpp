/*
 * Carries out the one command given in the options and returns the exit status for it. Run reads
 * the password before connecting, so an unusable password file costs no connection, then sets what
 * the log-in shall ask for, logs in and runs the command over that session. The other commands end
 * after one call to the session; listen stays in a loop until it is stopped or fails. A failure at
 * any step is printed and ends the run.
 */
#include "client/script_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "client/client_command.h"
#include "client/listen_wait.h"

namespace {

void Write(FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushed at once, so a reader at the other end of a pipe gets each line as it comes.
  std::fflush(stream);
}

}  // namespace

ScriptRunner::ScriptRunner(const ClientOptions& options, TextCodec* codec)
    : options_(options), printer_(options.json), session_(codec, options.timeoutMs) {
  // UseTls counts for connections made afterwards, so it has to come before Run connects.
  if (options.tls) session_.UseTls(options.caFile);
}

bool ScriptRunner::ReadPasswordFile(const std::string& path, std::string* password,
                                    std::string* error) {
  std::string line;
  if (path == "-") {
    if (!std::getline(std::cin, line)) {
      *error = "no password on standard input";
      return false;
    }
  } else {
    std::ifstream file(path);
    if (!file) {
      *error = "cannot read the password file " + path + ": " + std::strerror(errno);
      return false;
    }
    std::getline(file, line);
  }
  // A file with CRLF line ends leaves a CR behind; blanks are kept as part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = "the password file " + path + " holds no password on its first line";
    return false;
  }
  *password = line;
  return true;
}

int ScriptRunner::Print(const ResultPrinter::Output& output, int status) const {
  Write(stdout, output.out);
  Write(stderr, output.err);
  return status;
}

int ScriptRunner::Run() {
  std::string password, error;
  if (!ReadPasswordFile(options_.passwordFile, &password, &error))
    return Print(printer_.Failure(CommandReport::Fail(CommandReport::Outcome::kUsageError, error)),
                 2);
  CommandReport connected = session_.Connect(options_.host, options_.port);
  if (!connected.Ok()) return Print(printer_.Failure(connected), connected.ExitStatus());
  // listen tells of friends coming and going too, where the server can.
  const ClientCommand::Kind kind = ClientCommand::FindScripted(options_.command[0])->kind;
  // Both wishes have to be set before Login, which sends them.
  session_.WantPresence(kind == ClientCommand::Kind::kListen);
  // listen prints the lines kept while away, say names the recipients a
  // line was kept for; neither takes the other's part.
  session_.WantKept(kind == ClientCommand::Kind::kSay, kind == ClientCommand::Kind::kListen);
  CommandReport login = session_.Login(options_.id, password);
  password.assign(password.size(), '\0');
  if (!login.Ok()) return Print(printer_.Login(login, options_.id), login.ExitStatus());
  // The log-in itself is not news in a script; its note is.
  Print(printer_.Note(login), 0);

  // ClientOptions::Parse let through only the table's scripted commands.
  const std::string& name = options_.command[0];
  switch (ClientCommand::FindScripted(name)->kind) {
    case ClientCommand::Kind::kListen:
      return Listen();
    case ClientCommand::Kind::kFriends: {
      const CommandReport result = session_.Friends();
      return Print(printer_.Friends(result), result.ExitStatus());
    }
    case ClientCommand::Kind::kAdd:
    case ClientCommand::Kind::kDelete: {
      const std::string& id = options_.command[1];
      const CommandReport result = name == "add" ? session_.Add(id) : session_.Delete(id);
      return Print(printer_.FriendChange(result, name, id), result.ExitStatus());
    }
    case ClientCommand::Kind::kSay:
      break;
    default:
      return Print(printer_.Failure(CommandReport::Fail(CommandReport::Outcome::kUsageError,
                                                        "not a scripted command: " + name)),
                   2);
  }
  // With the words say, "bob,", carol, hi, there, a count of 2 gives the ids "bob, carol" and the
  // text "hi there". The text begins at index 1 + words, so at least one word must follow the
  // recipients.
  const size_t words = ClientOptions::RecipientWords(options_.command, 1);
  std::string ids = options_.command[1];
  for (size_t i = 2; i < 1 + words; ++i) ids += " " + options_.command[i];
  std::vector<std::string> recipients;
  ClientOptions::SplitRecipients(ids, &recipients);
  std::string text = options_.command[1 + words];
  for (size_t i = 2 + words; i < options_.command.size(); ++i) text += " " + options_.command[i];
  const CommandReport result = session_.Say(recipients, text);
  return Print(printer_.Say(result), result.ExitStatus());
}

int ScriptRunner::Listen() {
  ListenWait stops;
  Print(printer_.Listening(options_.id), 0);
  for (;;) {
    std::vector<MemberSession::TalkLine> lines;
    // Read before the first wait: lines that came along with the log-in may be queued already, and
    // the socket would not signal those again.
    const CommandReport read = session_.ReadIncoming(&lines);
    // Printed before the read is checked, so lines that came ahead of a lost connection still
    // show.
    for (const MemberSession::TalkLine& line : lines) Print(printer_.Talk(line), 0);
    if (!read.Ok()) return Print(printer_.Failure(read), read.ExitStatus());
    // Stopping is a normal end with status 0. It is tested on both sides of the wait, so a stop
    // noticed during printing does not wait for traffic first.
    if (stops.Stopped()) return 0;
    std::string error;
    if (!stops.Wait(session_.Descriptor(), &error)) {
      return Print(
          printer_.Failure(CommandReport::Fail(CommandReport::Outcome::kConnectionError, error)),
          2);
    }
    if (stops.Stopped()) return 0;
  }
}
