// The interactive mode's terminal on Windows: a plain line reader on the
// console (the console's own line editing and echo), and one wait on the
// console's input and the server's socket. Lines sent to the member show
// above the prompt while nothing is typed; once a key is pressed, they wait
// for the line's Enter.
#include "client/interactive_shell.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> terminated{false};
HANDLE stopEvent = nullptr;

// Ctrl-C and Ctrl-Break drop the line being typed; the console's closing,
// the log-off and the shutdown end the client.
BOOL WINAPI OnConsoleControl(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupted.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      terminated.store(true);
      if (stopEvent != nullptr) SetEvent(stopEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

void Write(FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One line of standard input without its end; false at its end or when
// the read was cut short (Ctrl-C).
bool ReadLine(std::string* line) {
  line->clear();
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, stdin) != nullptr) {
    *line += chunk;
    if (!line->empty() && line->back() == '\n') {
      line->pop_back();
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
  }
  return !line->empty() && !std::ferror(stdin);
}

// Whether a key was pressed on the console: the start of a line. Other
// events (keys let go, focus, mouse, resizing) are taken off the input so
// that they wake the wait no more.
bool KeyPressed(HANDLE input) {
  INPUT_RECORD records[64];
  DWORD count = 0;
  if (!PeekConsoleInputA(input, records, 64, &count)) return true;  // not a console: read
  for (DWORD i = 0; i < count; ++i)
    if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) return true;
  ReadConsoleInputA(input, records, count, &count);
  return false;
}

}  // namespace

void InteractiveShell::Show(const ResultPrinter::Output& output) {
  if (runningLine_) {
    Write(stdout, output.out);
    Write(stderr, output.err);
    return;
  }
  // Nothing typed after the prompt: clear it, print, draw it again.
  Write(stdout, "\r" + std::string(prompt_.size(), ' ') + "\r");
  Write(stdout, output.out);
  Write(stderr, output.err);
  Write(stdout, prompt_);
}

void InteractiveShell::UpdatePrompt() {
  const std::string before = prompt_;
  prompt_ = session_.IsLoggedIn()    ? "tav " + session_.LoggedInAs() + "> "
            : session_.IsConnected() ? "tav> "
                                     : "tav (not connected)> ";
  if (!runningLine_ && prompt_ != before)
    Write(stdout, "\r" + std::string(before.size(), ' ') + "\r" + prompt_);
}

bool InteractiveShell::ReadPassword(std::string* password) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = GetConsoleMode(input, &mode) != 0;
  if (console) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  Write(stdout, "password: ");
  const bool complete = ReadLine(password);
  if (console) SetConsoleMode(input, mode);
  Write(stdout, "\n");  // the Enter was not echoed
  if (!complete) {
    password->assign(password->size(), '\0');
    password->clear();
    std::clearerr(stdin);
    interrupted.store(false);
  }
  return complete;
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

  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE readable = WSACreateEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  UpdatePrompt();
  runningLine_ = false;
  Write(stdout, prompt_);
  while (!quit_ && !terminated.load() && stopEvent != nullptr && readable != WSA_INVALID_EVENT) {
    std::vector<HANDLE> waits = {input, stopEvent};
    const SOCKET server = session_.Descriptor();
    const bool watching =
        session_.IsConnected() && WSAEventSelect(server, readable, FD_READ | FD_CLOSE) == 0;
    if (watching) waits.push_back(readable);
    const DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    if (watching) {
      // The socket stays non-blocking, as the rest of the client wants it.
      WSAEventSelect(server, nullptr, 0);
      WSAResetEvent(readable);
    }
    if (woke == WAIT_FAILED || woke == WAIT_OBJECT_0 + 1) break;
    if (woke == WAIT_OBJECT_0 + 2) {
      ShowIncoming();
      continue;
    }
    if (!KeyPressed(input)) continue;
    runningLine_ = true;
    std::string line;
    if (ReadLine(&line)) {
      RunLine(line);
      ShowIncoming();
      UpdatePrompt();
    } else if (interrupted.exchange(false)) {
      std::clearerr(stdin);
      Write(stdout, "\n");
    } else {
      Write(stdout, "\n");
      quit_ = true;
    }
    runningLine_ = false;
    if (!quit_) Write(stdout, prompt_);
  }
  if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
  current_ = nullptr;
  return 0;
}
