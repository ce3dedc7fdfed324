// ServerOptions: what tav-server's command line asks for, and the settings
// read after it (the config file, then the environment). Read once by main
// before any thread starts.
#pragma once

#include <string>

#include "db/database_settings.h"
#include "platform/win32.h"

struct ServerOptions {
  std::string configFile;
  static constexpr int kDefaultPort = 1000;
  int port = kDefaultPort;
  in_addr bindAddress = [] {
    in_addr any;  // a struct here, a union on Windows
    any.s_addr = htonl(INADDR_ANY);
    return any;
  }();
};

// The options of argv. --help and --version print and exit 0; a wrong
// command line exits 2 with the reason.
ServerOptions ParseOptions(int argc, char** argv);

// The settings of the config file (when one is given), then the
// environment's; exit status 2 with the reason when they cannot be read.
DatabaseSettings LoadSettings(const ServerOptions& options);

// Exit status 2: the settings are wrong, and starting again will not mend
// them.
[[noreturn]] void SettingsError(const std::string& problem);
