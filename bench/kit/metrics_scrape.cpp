/*
 * Fetches the metrics text with one raw HTTP request and picks single samples out of it by exact
 * match.
 */
#include "bench/kit/metrics_scrape.h"

#include <cstdlib>

#include "bench/kit/loopback_client.h"

namespace bench {

std::string ScrapeMetrics(int port) {
  LoopbackClient client;
  if (!client.Connect(port)) return "";
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!client.SendBytes(request.data(), request.size())) return "";
  std::string reply;
  // One limit covers the whole reply. The loop ends when the server closes the connection, so no
  // length is needed, and single bytes come cheaply from the client's buffer.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  char byte;
  while (Clock::now() < deadline && client.ReadExactly(&byte, 1, deadline)) reply += byte;
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

double MetricSample(const std::string& exposition, const std::string& sample) {
  size_t at = 0;
  while ((at = exposition.find(sample, at)) != std::string::npos) {
    const size_t end = at + sample.size();
    // A match counts only from the start of a line up to a space, so tav_x does not match
    // tav_x_total.
    if ((at == 0 || exposition[at - 1] == '\n') && end < exposition.size() &&
        exposition[end] == ' ')
      return std::strtod(exposition.c_str() + end + 1, nullptr);
    at = end;
  }
  return -1;
}

}  // namespace bench
