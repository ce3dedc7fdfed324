/*
 * Fetches the metrics page over a plain socket, strips the HTTP wrapping and turns the text into
 * maps of samples and family types. Get hands the unwrapped body to Parse, which needs no network
 * and can be called on fixed text. Parse stops at the first bad line: ok stays false, problem
 * names the line, and the maps keep what was read before it. TYPE lines fill the types that later
 * sample lines are checked against, so their order in the text matters.
 */
#include "tests/harness/metrics_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

namespace {

bool HasSuffix(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The family a sample belongs to: histograms' _bucket, _sum and _count
// samples belong to the histogram.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The suffix is dropped only if the remaining name was declared a histogram or summary: x_count
  // belongs to x then, and otherwise is a family of its own.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (!HasSuffix(name, suffix)) continue;
    const std::string base = name.substr(0, name.size() - std::strlen(suffix));
    const auto found = types.find(base);
    if (found != types.end() && (found->second == "histogram" || found->second == "summary"))
      return base;
  }
  return name;
}

}  // namespace

MetricsScrape MetricsScrape::Get(int port) {
  MetricsScrape failed;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (s >= 0) close(s);
    failed.problem = "cannot connect to the metrics port";
    return failed;
  }
  // Connection: close makes the server end the connection after its answer, which is what ends the
  // receive loop below.
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close(s);
    failed.problem = "cannot send the request";
    return failed;
  }
  std::string response;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  const size_t headerEnd = response.find("\r\n\r\n");
  if (response.compare(0, 12, "HTTP/1.1 200") != 0 || headerEnd == std::string::npos) {
    failed.problem = "not a 200 answer: " + response.substr(0, 200);
    return failed;
  }
  const std::string headers = response.substr(0, headerEnd);
  if (headers.find("Content-Type: text/plain") == std::string::npos) {
    failed.problem = "not the text format: " + headers;
    return failed;
  }
  std::string body = response.substr(headerEnd + 4);
  // Chunks are a hexadecimal size line, the data and a line break. For "4\r\nabcd\r\n0\r\n\r\n"
  // the first size line ends at 1, the data starts at 3, and at moves to 1 + 2 + 4 + 2 = 9, the
  // "0" that ends the loop.
  if (headers.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t at = 0;
    for (;;) {
      const size_t lineEnd = body.find("\r\n", at);
      if (lineEnd == std::string::npos) break;
      const size_t size = std::strtoul(body.substr(at, lineEnd - at).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
    }
    body = joined;
  }
  return Parse(body);
}

MetricsScrape MetricsScrape::Parse(const std::string& text) {
  MetricsScrape scrape;
  scrape.text = text;
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  // Group 1 is the name and group 2 the value; the label groups do not capture, so these numbers
  // hold with or without labels. In a quoted label value a backslash takes the next character with
  // it, so \" does not end the value. An optional integer timestamp is matched and ignored.
  static const std::regex kSample(
      "([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\\{[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\]|\\\\.)*\""
      "(?:,[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\]|\\\\.)*\")*,?\\})? ([^ ]+)(?: -?[0-9]+)?");
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  const auto fail = [&scrape, &number](const std::string& why, const std::string& what) {
    scrape.problem = "line " + std::to_string(number) + ": " + why + ": " + what;
    return scrape;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      if (!std::regex_match(name, kName)) return fail("bad family name", line);
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
          type != "untyped")
        return fail("bad type", line);
      if (scrape.types.count(name) != 0) return fail("a second TYPE", line);
      scrape.types[name] = type;
      continue;
    }
    if (line[0] == '#') continue;  // HELP lines and comments
    std::smatch match;
    if (!std::regex_match(line, match, kSample)) return fail("not a sample", line);
    const std::string name = match[1];
    const std::string family = FamilyOf(name, scrape.types);
    const auto type = scrape.types.find(family);
    if (type == scrape.types.end()) return fail("a sample before its TYPE", line);
    if (type->second == "counter" && !HasSuffix(name, "_total"))
      return fail("a counter not named _total", line);
    const std::string value = match[2];
    // The pattern accepts any run of non-blanks as the value, so strtod decides here: it must use
    // up the whole text. NaN and +Inf pass.
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') return fail("not a number", line);
    // The key is the line up to the blank before the value. In tav_logins_total{result="ok"} 3 the
    // value starts at 30, so the key is the first 29 characters.
    const std::string key = line.substr(0, static_cast<size_t>(match.position(2)) - 1);
    if (scrape.samples.count(key) != 0) return fail("a sample twice", line);
    scrape.samples[key] = parsed;
  }
  scrape.ok = true;
  return scrape;
}

double MetricsScrape::Value(const std::string& sample) const {
  // The lookup compares text exactly, so labels must be given in the order the exposition has
  // them.
  const auto found = samples.find(sample);
  return found == samples.end() ? -1 : found->second;
}
