// The Windows build has no PROXY header intake: trusted_proxies is refused
// at start rather than take a load balancer's header for a
// client's bytes.
#include "server/proxy_intake.h"

#include <utility>

ProxyIntake::ProxyIntake(std::string prefix, Handover handover, int deadlineMs)
    : prefix_(std::move(prefix)), handover_(handover), deadlineMs_(deadlineMs) {}

ProxyIntake::~ProxyIntake() = default;

bool ProxyIntake::Start(const AddressRanges& trusted, std::string* error) {
  if (trusted.empty()) return true;
  *error = "the PROXY protocol is not available in this build";
  return false;
}

bool ProxyIntake::Intercept(SOCKET, in_addr) { return false; }

void ProxyIntake::Stop() {}
