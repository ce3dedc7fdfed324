// tav-server's command line and the settings it names.
#include "server/server_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32.h"

#ifndef TAV_VERSION
#define TAV_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "usage: tav-server [--config FILE] [--port N] [--bind ADDRESS]\n"
    "\n"
    "  --config FILE   the settings below, one `name = value` per line; TAV_ and\n"
    "                  the name in capitals (TAV_DB_NAME, ...) overrides each\n"
    "  --port N        TCP port to listen on (default 1000, which needs root or\n"
    "                  CAP_NET_BIND_SERVICE)\n"
    "  --bind ADDRESS  IPv4 address, or a host name of this machine, to listen on\n"
    "                  (default: every interface)\n"
    "  --help, --version\n"
    "A value may also follow an equals sign: --port=10000.\n"
#ifdef _WIN32
    "\n"
    "As a Windows service (the service tav, as the account NT SERVICE\\tav):\n"
    "  tav-server install-service [--config FILE] [--port N] [--bind ADDRESS]\n"
    "                  registers it, started at boot and again 5 s after a failure;\n"
    "                  its log is tav-server.log beside FILE\n"
    "  tav-server remove-service\n"
    "                  stops and removes it\n"
    "  --service       what the service manager runs (sc start tav)\n"
#endif
    "\n"
    "Settings:\n";

// Exit status 2: the command line or the settings are wrong, and starting
// again will not mend them.
[[noreturn]] void UsageError(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s (try --help)\n", problem.c_str());
  std::exit(2);
}

// Whether address is one of this machine's: binding it to any free port
// works.
bool IsLocalAddress(in_addr address) {
  // The zeroed port lets the system pick a free one, so a busy or privileged listening port does
  // not spoil the answer. A probe socket that cannot be made also counts as not local.
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET) return false;
  sockaddr_in where;
  std::memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_addr = address;
  const bool local = bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  closesocket(probe);
  return local;
}

// A dotted address as it is, or a host name resolved to the first of its
// IPv4 addresses that belongs to this machine.
in_addr ParseBindAddress(const std::string& text) {
  in_addr address;
  // A dotted address returns without the local check below, which only resolved names go through.
  if (inet_pton(AF_INET, text.c_str(), &address) == 1) return address;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Empty text, as from "--bind=", skips the lookup and is reported like an unknown name.
  const int error = text.empty() ? EAI_NONAME : getaddrinfo(text.c_str(), nullptr, &hints, &found);
  if (error != 0)
    UsageError("--bind '" + text + "' is neither an IPv4 address nor a known host name (" +
               gai_strerror(error) + ")");
  std::string seen;
  bool local = false;
  // Stops at the first local address, which then stays in address; seen gathers each one tried for
  // the error message.
  for (const addrinfo* a = found; a != nullptr && !local; a = a->ai_next) {
    // The hints ask for AF_INET only, so each result is a sockaddr_in.
    address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    local = IsLocalAddress(address);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    seen += (seen.empty() ? "" : ", ") + std::string(dotted);
  }
  freeaddrinfo(found);
  if (!local)
    UsageError("--bind '" + text + "' resolves to " + seen + ", not an address of this machine");
  return address;
}

}  // namespace

// Arguments are handled from left to right: a repeated option keeps its last value, and the first
// error, --help or --version ends the process before later arguments are looked at.
ServerOptions ParseOptions(int argc, char** argv) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string inlineValue;
    bool hasInlineValue = false;
    const size_t equals = arg.find('=');
    // Split at the first equals sign only, so "--config=a=b" names the file "a=b". An argument
    // without the two dashes is left whole.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      arg.resize(equals);
      hasInlineValue = true;
    }
    // Without an inline value this moves i on to the next argument, so each option must call it
    // just once; a second call would swallow another argument.
    const auto value = [&]() -> std::string {
      if (hasInlineValue) return inlineValue;
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    const bool takesValue = arg == "--config" || arg == "--port" || arg == "--bind";
    if (hasInlineValue && !takesValue) UsageError(arg + " takes no value");
    if (arg == "--help" || arg == "-h") {
      std::fputs((kUsage + SettingsHelp()).c_str(), stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("tav-server %s\n", TAV_VERSION);
      std::exit(0);
    } else if (arg == "--config") {
      options.configFile = value();
      // An empty name would otherwise pass for no file at all, since LoadSettings skips the file
      // when configFile is empty.
      if (options.configFile.empty()) UsageError("--config needs a file name");
    } else if (arg == "--port") {
      const std::string text = value();
      // strtol alone would accept a sign, leading spaces or trailing letters. Five digits at most
      // also keep the number far from overflow: "70000" passes here and fails the range check,
      // while "80a" becomes 0 and fails it too.
      const bool digits = !text.empty() && text.size() <= 5 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      const long port = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
      if (port < 1 || port > 65535)
        UsageError("--port needs a number from 1 to 65535, not '" + text + "'");
      options.port = static_cast<int>(port);
    } else if (arg == "--bind") {
      options.bindAddress = ParseBindAddress(value());
    } else {
      UsageError("unknown option '" + arg + "'");
    }
  }
  return options;
}

// The file is read first and the environment applied to the same settings afterwards, which is
// what lets a variable override the file. A failure in either prints its reason and exits with
// status 2, so a caller gets settings only when both steps succeeded.
DatabaseSettings LoadSettings(const ServerOptions& options) {
  DatabaseSettings settings;
  if (!options.configFile.empty()) {
    std::string error;
    if (!LoadSettingsFile(options.configFile, settings, error)) {
      std::fprintf(stderr, "tav-server: %s\n", error.c_str());
      std::exit(2);
    }
  }
  std::string error;
  if (!ApplySettingsEnvironment(settings, error)) {
    std::fprintf(stderr, "tav-server: %s\n", error.c_str());
    std::exit(2);
  }
  return settings;
}

// Ends the process with the same status as UsageError, but without pointing to --help.
void SettingsError(const std::string& problem) {
  std::fprintf(stderr, "tav-server: %s\n", problem.c_str());
  std::exit(2);
}
