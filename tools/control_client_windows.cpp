/*
 * Refuses each request with a fixed error, opening no socket.
 */
#include "tools/control_client.h"

bool AskControlSocket(const std::string&, const std::string&, std::string&, std::string& error) {
  error = "not available in this build";
  return false;
}
