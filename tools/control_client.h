// ControlClient: tav-admin's side of the server's control socket: sends one
// request line and reads the whole answer, which the server ends by closing.
// A build without Unix sockets (the Windows one) has none: every call fails
// with "not available in this build".
#pragma once

#include <string>

// Sends request (a ControlCommand line) to the socket at path and reads the
// answer until the server closes: true, or false with error saying why
// (the server is not running, the socket is not the caller's to use).
bool AskControlSocket(const std::string& path, const std::string& request, std::string& answer,
                      std::string& error);
