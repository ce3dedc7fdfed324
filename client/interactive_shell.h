// InteractiveShell: the interactive mode on a terminal. Talk lines that
// arrive are printed above the prompt, as are friends coming and going ("bob
// is online", "bob went away") where the server offers presence. On POSIX
// one thread waits in ppoll() on the terminal and the server's socket at
// once: keys go to the line editor (readline's callback interface), and the
// line being typed is redrawn under what arrives
// (interactive_terminal_posix.cpp). On Windows a plain line reader: what
// arrives shows while nothing is typed, and waits for a line being typed
// to end (interactive_terminal_windows.cpp). The commands are the same
// (interactive_shell.cpp).
// A typed line runs one command to its end (waiting for its reply) before the
// next key is read. Owns the MemberSession; borrows the options and codec.
#pragma once

#include <string>
#include <vector>

#include "client/client_options.h"
#include "client/member_session.h"
#include "client/result_printer.h"
#include "client/text_codec.h"

class InteractiveShell {
 public:
  InteractiveShell(const ClientOptions& options, TextCodec* codec);

  // Until quit, end of input, SIGTERM or SIGHUP; the exit status.
  int Run();

 private:
  static void OnLine(char* line);
  void RunLine(const std::string& line);
  void RunLogin(const std::string& id);
  // Logs in with --id and --password-file.
  void LoginFromFile();
  void Show(const ResultPrinter::Output& output);
  // Prints the talk lines that have come in; says so when the connection is gone.
  void ShowIncoming();
  // Reads a line from the terminal with echo off; false when interrupted.
  bool ReadPassword(std::string* password);
  void UpdatePrompt();
  void CancelLine();

  const ClientOptions& options_;
  ResultPrinter printer_;
  MemberSession session_;
  std::string prompt_;
  // The member last logged in, for reconnect to log in again; whether that
  // was with --id and --password-file, or by typing the password.
  std::string lastLogin_;
  bool lastLoginFromFile_ = false;
  bool quit_ = false;
  // True while a typed line runs: the editor has let go of the terminal.
  bool runningLine_ = false;

  static InteractiveShell* current_;
};
