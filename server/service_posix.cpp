// No service manager to answer on POSIX: systemd starts the server as a
// plain program (packaging/tav-server.service) and stops it with SIGTERM.
#include "server/service.h"

int RunAsAsked(int argc, char** argv, int (*serve)(int argc, char** argv)) {
  return serve(argc, argv);
}

void ReportServiceRunning() {}
