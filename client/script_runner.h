// ScriptRunner: the scripted mode: logs in with --id and the password file,
// runs the one command given, prints its result and returns the exit status.
// "listen" prints talk lines, and friends coming and going where the server
// offers presence, until SIGINT or SIGTERM (status 0) or until the
// server closes the connection (status 2). Runs on the main thread; borrows
// the options and the codec.
#pragma once

#include <string>

#include "client/client_options.h"
#include "client/member_session.h"
#include "client/result_printer.h"
#include "client/text_codec.h"

class ScriptRunner {
 public:
  ScriptRunner(const ClientOptions& options, TextCodec* codec);

  int Run();

  // The first line of path ("-": standard input) without its line end;
  // false with *error when it cannot be read or is empty.
  static bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

 private:
  int Listen();
  int Print(const ResultPrinter::Output& output, int status) const;

  const ClientOptions& options_;
  ResultPrinter printer_;
  MemberSession session_;
};
