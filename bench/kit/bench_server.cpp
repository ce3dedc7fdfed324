/*
 * Turns the --server and --config flags into launch options, starts the child server and checks
 * later that it is still alive. When the server does not listen or has ended, the process exits
 * with status 1 after printing the server's collected standard error, so callers get back only a
 * server that was listening.
 */
#include "bench/kit/bench_server.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

const char kServerUsage[] =
    "  --server BIN        the tav-server to start (default: this build's)\n"
    "  --config FILE       its settings, with the database (scripts/private-db.sh)\n";

ServerOptions ServerOptionsFrom(const Flags& flags) {
  ServerOptions options;
  options.binary = flags.Text("server", ServerProcess::BinaryPath());
  options.config = flags.Text("config", "");
  // Fail does not return, so the options never leave here without a config path.
  if (options.config.empty()) flags.Fail("--config FILE is needed");
  return options;
}

std::unique_ptr<ServerProcess> StartServer(const ServerOptions& options, const std::string& name) {
  auto server = std::make_unique<ServerProcess>(options);
  // The wait is skipped when the child did not start.
  if (!server->Started() || !server->WaitUntilListening(std::chrono::seconds(20))) {
    std::fprintf(stderr, "bench: %s (%s) does not listen on port %d; its standard error:\n%s",
                 name.c_str(), options.binary.c_str(), server->Port(), server->Errors().c_str());
    std::exit(1);
  }
  std::printf("%s: pid %d on 127.0.0.1:%d\n", name.c_str(), static_cast<int>(server->Pid()),
              server->Port());
  std::fflush(stdout);  // seen at once when the output goes to a pipe
  return server;
}

void CheckRunning(const ServerProcess& server, const std::string& name) {
  if (!server.Exited()) return;
  std::fprintf(stderr, "bench: %s has ended; its standard error:\n%s", name.c_str(),
               server.Errors().c_str());
  std::exit(1);
}

}  // namespace bench
