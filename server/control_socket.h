// The control socket: tav-admin's way into the running server (online,
// kick, notice, status), one request a connection, answered by a
// ControlService. A Unix stream socket at ControlSocketPath, mode 0660, so
// that the service's user and group reach it and nobody else; nothing of it
// listens on the network. A build without Unix sockets (the Windows one)
// refuses the control_socket setting with "not available in this build".
#pragma once

#include <string>

#include "cluster/cluster_settings.h"
#include "db/database_settings.h"

// Call on the main thread once the cluster has started, before any
// connection is accepted. cluster: the cluster's settings (an empty url for
// none), its node the name of this server in the listings; on a cluster the
// other nodes' requests are answered from then on, with or without a
// control socket here. Exit status 2 with the reason when a control_socket
// that was set cannot be opened; the default one that cannot is said on
// standard error, and the server goes on without it.
void StartControlSocket(const DatabaseSettings& settings, const std::string& configFile,
                        const ClusterSettings& cluster);

// Removes the control socket's file, as the server stops; nothing once none
// was opened.
void RemoveControlSocket();
