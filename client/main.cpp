// tav-client: a member's command-line client. Interactive on a terminal;
// with a command, logs in, runs it and exits.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "client/client_options.h"
#include "client/client_socket.h"
#include "client/interactive_shell.h"
#include "client/script_runner.h"
#include "client/text_codec.h"

#ifndef TAV_VERSION
// Used when the build does not define TAV_VERSION itself; --version then prints "tav-client
// unknown".
#define TAV_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // A C++ program starts in the "C" locale; this takes the user's, and has to come before
  // LocaleEncoding() is asked below.
  std::setlocale(LC_ALL, "");
  ClientOptions options;
  std::string error;
  if (!ClientOptions::Parse(argc, argv, &options, &error)) {
    std::fprintf(stderr, "tav-client: %s (try --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(ClientOptions::Usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tav-client %s\n", TAV_VERSION);
    return 0;
  }
  // An empty name means an encoding that is not supported. Help and version were answered above,
  // so a bad --encoding does not stop them.
  const std::string wire = TextCodec::WireEncodingName(options.encoding);
  if (wire.empty()) {
    std::fprintf(stderr, "tav-client: --encoding takes cp949 or utf-8, not '%s' (try --help)\n",
                 options.encoding.c_str());
    return 2;
  }
  std::unique_ptr<TextCodec> codec = TextCodec::Create(TextCodec::LocaleEncoding(), wire, &error);
  if (!codec) {
    std::fprintf(stderr, "tav-client: %s\n", error.c_str());
    return 2;
  }
  if (!client_socket::Start()) {
    std::fprintf(stderr, "tav-client: cannot start the system's sockets\n");
    return 2;
  }
  // A given command needs no terminal, so this comes before the isatty test and works in a pipe.
  if (!options.command.empty()) return ScriptRunner(options, codec.get()).Run();
  // Input and output must both be terminals: with either one redirected and no command, the exit
  // status is 2.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "tav-client: no command given and not on a terminal (try --help)\n");
    return 2;
  }
  return InteractiveShell(options, codec.get()).Run();
}
