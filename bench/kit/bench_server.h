// The servers a benchmark measures, started by the benchmark itself through
// the tests' launcher (ServerProcess: the real tav-server as a child on
// 127.0.0.1, its output collected, stopped by pid when it goes), so that
// benchmarks and tests start the server one way. The limits against
// strangers stay off: every benchmark client comes from 127.0.0.1.
//
//   ServerOptions options = bench::ServerOptionsFrom(flags);  // --server, --config
//   options.env.push_back("TAV_MAX_SESSIONS=20");
//   std::unique_ptr<ServerProcess> server = bench::StartServer(options);
//   client.Connect(server->Port());
//
// Start and stop it on the benchmark's main thread.
#pragma once

#include <memory>
#include <string>

#include "bench/kit/bench_kit.h"
#include "tests/harness/nats_server.h"
#include "tests/harness/server_process.h"

namespace bench {

// The usage lines of the flags below, for a benchmark's own usage text.
extern const char kServerUsage[];

// --server BIN (default: this build's tav-server) and --config FILE (the
// server's settings with its database; needed).
ServerOptions ServerOptionsFrom(const Flags& flags);

// Starts the server and waits until it listens (at most 20 s); ends the
// benchmark with the server's standard error when it does not. name is
// what the messages call it ("node-b").
std::unique_ptr<ServerProcess> StartServer(const ServerOptions& options,
                                           const std::string& name = "tav-server");

// Ends the benchmark when the server has ended by itself, showing its
// standard error: a figure taken past that point would be no figure.
void CheckRunning(const ServerProcess& server, const std::string& name = "tav-server");

}  // namespace bench
