// The interactive mode in a build without a line editor (Windows): the
// commands run from the command line alone.
#include <cstdio>

#include "client/interactive_shell.h"

InteractiveShell::InteractiveShell(const ClientOptions& options, TextCodec* codec)
    : options_(options), printer_(false), session_(codec, options.timeoutMs) {}

int InteractiveShell::Run() {
  std::fputs(
      "tav-client: this build has no interactive mode; give a command: say, listen, friends, "
      "add or delete (try --help)\n",
      stderr);
  return 2;
}
