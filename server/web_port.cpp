// The web port, in a build with the web library.
#include "server/web_port.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/thread_handle.h"
#include "server/fatal_error.h"
#include "server/listener.h"
#include "server/server_options.h"
#include "tls/tls_context.h"
#include "web/web_pump.h"

namespace {

// What the web port's settings say, checked at start, and the state its
// threads share. Made once, never freed: the threads run until the process
// ends.
struct WebPort {
  int port = 0;
  in_addr bindAddress{};
  SOCKET listener = INVALID_SOCKET;
  // With tls_certificate and tls_key: HTTPS and WSS only, with them.
  bool secure = false;
  TlsContext tls;
  WebPumpConfig pumps;
  ThreadHandle acceptThread;
};
WebPort* webPort = nullptr;

void StartWebPumpFor(SOCKET client, in_addr peer) {
  if (!StartWebPump(webPort->pumps, client, peer))
    std::fprintf(stderr, "web port: no thread for a new connection; closed it\n");
}

DWORD WINAPI WebAcceptThread(LPVOID) { AcceptLoop(webPort->listener, StartWebPumpFor); }

// The comma-separated origins, blanks around each dropped.
std::vector<std::string> SplitOrigins(const std::string& text) {
  std::vector<std::string> origins;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string origin = text.substr(start, end - start);
    const size_t first = origin.find_first_not_of(" \t");
    const size_t last = origin.find_last_not_of(" \t");
    if (first != std::string::npos) origins.push_back(origin.substr(first, last - first + 1));
    start = end + 1;
  }
  return origins;
}

}  // namespace

void ConfigureWebPort(const DatabaseSettings& settings, in_addr defaultBind,
                      void (*admit)(SOCKET, in_addr)) {
  if (settings.web_port.empty()) return;
  webPort = new WebPort;
  char* end = nullptr;
  const long port = std::strtol(settings.web_port.c_str(), &end, 10);
  if (*end != '\0' || port < 1 || port > 65535)
    SettingsError("web_port: bad port: " + settings.web_port);
  webPort->port = static_cast<int>(port);
  webPort->bindAddress = defaultBind;
  if (!settings.web_bind.empty() &&
      inet_pton(AF_INET, settings.web_bind.c_str(), &webPort->bindAddress) != 1)
    SettingsError("web_bind: bad IPv4 address: " + settings.web_bind);
  webPort->pumps.origins = SplitOrigins(settings.web_origins);
  // The same certificate as the TLS port's, read on its own: the web port
  // may have one without a TLS port.
  if (!settings.tls_certificate.empty() || !settings.tls_key.empty()) {
    if (settings.tls_key.empty())
      SettingsError("web_port: tls_certificate is set but tls_key is not");
    if (settings.tls_certificate.empty())
      SettingsError("web_port: tls_key is set but tls_certificate is not");
    std::string error;
    if (!webPort->tls.Load(settings.tls_certificate, settings.tls_key, &error))
      SettingsError("web port: " + error);
    webPort->secure = true;
    webPort->pumps.tls = &webPort->tls;
  }
  webPort->pumps.handover = admit;
}

void StartWebPort(int backlog) {
  if (webPort == nullptr) return;
  webPort->listener = OpenListener(webPort->bindAddress, webPort->port, backlog, "web port: ");
  if (!webPort->acceptThread.Start(WebAcceptThread, nullptr, false))
    FatalError("web accept thread error");
}

bool WebPortSecure() { return webPort != nullptr && webPort->secure; }

void ReloadWebPort() {
  if (!WebPortSecure()) return;
  std::string error;
  if (webPort->tls.Reload(&error)) {
    std::fprintf(stderr, "web port: TLS certificate reloaded\n");
  } else {
    std::fprintf(stderr, "web port: TLS certificate not reloaded, the old one stays: %s\n",
                 error.c_str());
  }
}
