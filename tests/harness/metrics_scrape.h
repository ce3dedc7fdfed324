// MetricsScrape: one GET of /metrics from a running server over a real TCP
// connection, and its exposition checked against the Prometheus text format
// by a small parser: every sample belongs to a family with
// a # TYPE line, names and labels are well formed, counters end in _total,
// values are numbers.
//
//   auto scrape = MetricsScrape::Get(port);
//   ASSERT_TRUE(scrape.ok) << scrape.problem;
//   double logins = scrape.Value("tav_logins_total{result=\"ok\"}");
#pragma once

#include <map>
#include <string>

struct MetricsScrape {
  static MetricsScrape Get(int port);
  // Parses an exposition; problem says what is wrong when ok is false.
  static MetricsScrape Parse(const std::string& text);

  // A sample by its name and labels as the exposition writes them; -1 when
  // absent.
  double Value(const std::string& sample) const;

  bool ok = false;
  std::string problem;
  std::string text;
  std::map<std::string, double> samples;     // "name{labels}" -> value
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram...
};
