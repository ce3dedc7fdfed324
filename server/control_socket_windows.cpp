/*
 * Ends start-up with exit status 2 when a control socket is configured; an empty setting or "off"
 * lets it go on, and removal does nothing.
 */
#include <cstdio>
#include <cstdlib>

#include "server/control_socket.h"

void StartControlSocket(const DatabaseSettings& settings, const std::string&,
                        const ClusterSettings&) {
  if (settings.control_socket.empty() || settings.control_socket == "off") return;
  std::fprintf(stderr, "tav-server: control_socket: not available in this build\n");
  std::exit(2);
}

void RemoveControlSocket() {}
