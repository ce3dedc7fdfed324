// The server's /metrics as a benchmark reads it: one GET on a loopback
// port, and the value of one sample in the text that came back. For the
// benchmarks that count what the server did (checks made, lines relayed)
// beside what they timed.
//
//   const std::string text = bench::ScrapeMetrics(port);
//   double made = bench::MetricSample(text, "tav_logins_total{result=\"refused\"}");
#pragma once

#include <string>

namespace bench {

// The body of GET /metrics on 127.0.0.1:port; empty when none came within
// 5 s.
std::string ScrapeMetrics(int port);

// The value of the sample line that begins with sample (name and labels as
// the server writes them); -1 when there is none.
double MetricSample(const std::string& exposition, const std::string& sample);

}  // namespace bench
