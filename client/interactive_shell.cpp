#include "client/interactive_shell.h"

// readline's headers need stdio first.
#include <cstdio>

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/client_command.h"
#include "client/script_runner.h"

namespace {

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t terminated = 0;

void OnSignal(int number) {
  if (number == SIGINT)
    interrupted = 1;
  else if (number == SIGWINCH)
    resized = 1;
  else
    terminated = 1;
}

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

void InteractiveShell::Show(const ResultPrinter::Output& output) {
  if (runningLine_) {
    Write(stdout, output.out);
    Write(stderr, output.err);
    return;
  }
  // Clear the prompt line, print, then draw the prompt and the typed text again.
  const int point = rl_point;
  char* typed = rl_copy_text(0, rl_end);
  rl_save_prompt();
  rl_replace_line("", 0);
  rl_redisplay();
  Write(stdout, output.out);
  Write(stderr, output.err);
  rl_restore_prompt();
  rl_replace_line(typed, 0);
  rl_point = point;
  rl_redisplay();
  std::free(typed);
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

void InteractiveShell::UpdatePrompt() {
  prompt_ = session_.IsLoggedIn()    ? "tav " + session_.LoggedInAs() + "> "
            : session_.IsConnected() ? "tav> "
                                     : "tav (not connected)> ";
  rl_set_prompt(prompt_.c_str());
  if (!runningLine_) rl_redisplay();
}

bool InteractiveShell::ReadPassword(std::string* password) {
  // Echo goes off before the prompt shows, and keys typed ahead are kept.
  termios saved;
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ECHONL;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  Write(stdout, "password: ");
  // Ctrl-C may cut the wait short.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_UNBLOCK, &stops, &before);
  password->clear();
  bool complete = false;
  for (;;) {
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1 && c != '\n') {
      password->push_back(c);
      continue;
    }
    complete = n == 1;
    break;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!complete) {
    Write(stdout, "\n");
    password->assign(password->size(), '\0');
    password->clear();
    interrupted = 0;
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return complete;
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

void InteractiveShell::OnLine(char* line) {
  InteractiveShell* shell = current_;
  if (line == nullptr) {
    Write(stdout, "\n");
    shell->quit_ = true;
    return;
  }
  const std::string text = line;
  if (text.find_first_not_of(" \t") != std::string::npos) add_history(line);
  std::free(line);
  shell->runningLine_ = true;
  shell->RunLine(text);
  shell->ShowIncoming();
  shell->UpdatePrompt();
  shell->runningLine_ = false;
  // Let go of the terminal now, so that no prompt is drawn behind "quit".
  if (shell->quit_) rl_callback_handler_remove();
}

void InteractiveShell::CancelLine() {
  rl_free_line_state();
  rl_callback_sigcleanup();
  rl_replace_line("", 0);
  rl_crlf();
  rl_on_new_line();
  rl_redisplay();
}

int InteractiveShell::Run() {
  const CommandReport connected = session_.Connect(options_.host, options_.port);
  if (!connected.Ok()) {
    Show(printer_.Failure(connected));
    return connected.ExitStatus();
  }
  current_ = this;
  runningLine_ = true;
  Write(stdout, "connected to " + options_.host + " port " + options_.port +
                    "; type help for the commands\n");
  if (!options_.id.empty()) LoginFromFile();
  ShowIncoming();

  // Signals are blocked but while waiting in ppoll, so none is missed between
  // two waits; the line editor is told not to handle them itself.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGWINCH, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  sigset_t handled, waiting;
  sigemptyset(&handled);
  for (const int number : {SIGINT, SIGWINCH, SIGTERM, SIGHUP}) sigaddset(&handled, number);
  sigprocmask(SIG_BLOCK, &handled, &waiting);
  for (const int number : {SIGINT, SIGWINCH, SIGTERM, SIGHUP}) sigdelset(&waiting, number);

  UpdatePrompt();
  rl_callback_handler_install(prompt_.c_str(), OnLine);
  runningLine_ = false;
  while (!quit_ && !terminated) {
    pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {session_.Descriptor(), POLLIN, 0}};
    const nfds_t count = session_.IsConnected() ? 2 : 1;
    const int ready = ppoll(entries, count, nullptr, &waiting);
    if (ready < 0 && errno != EINTR) break;
    if (interrupted) {
      interrupted = 0;
      CancelLine();
    }
    if (resized) {
      resized = 0;
      rl_resize_terminal();
    }
    if (ready <= 0) continue;
    if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) rl_callback_read_char();
    if (count == 2 && entries[1].revents != 0 && !quit_) ShowIncoming();
  }
  rl_callback_handler_remove();
  if (terminated) Write(stdout, "\n");
  current_ = nullptr;
  return 0;
}
