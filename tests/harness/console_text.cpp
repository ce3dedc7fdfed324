/*
 * Cuts captured output into lines and then filters, searches or counts them by comparing whole
 * lines or prefixes. The vector from SplitLines is what the other helpers take; they leave it
 * untouched and return new vectors, indexes or counts. ContainsInOrder is built on FindLine, and
 * the two Printable forms turn text or lines into something readable in a failure message.
 */
#include "tests/harness/console_text.h"

#include <algorithm>
#include <cstdio>

// "a\n\nb" gives "a" and "": the loop needs a '\n' to end a line, so "b" is never pushed.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> WithoutLines(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& drop) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (std::find(drop.begin(), drop.end(), line) == drop.end()) kept.push_back(line);
  }
  return kept;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& prefixes) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    for (const std::string& prefix : prefixes) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        kept.push_back(line);
        // Without the break, a line matching two prefixes would be kept twice.
        break;
      }
    }
  }
  return kept;
}

size_t FindLine(const std::vector<std::string>& lines, const std::string& line, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool ContainsInOrder(const std::vector<std::string>& lines,
                     const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    at = FindLine(lines, line, at);
    if (at == std::string::npos) return false;
    // Stepping past the match makes repeats count: {"a", "a"} is not found in {"a", "b"}, since
    // the second search starts at index 1.
    ++at;
  }
  return true;
}

std::string Printable(const std::string& text) {
  std::string shown;
  char escape[8];
  for (unsigned char c : text) {
    // Doubling the backslash keeps a literal \x0A in the text distinct from an escaped newline
    // byte.
    if (c == '\\') {
      shown += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    }
  }
  return shown;
}

std::string Printable(const std::vector<std::string>& lines) {
  std::string shown;
  for (const std::string& line : lines) shown += "  [" + Printable(line) + "]\n";
  return shown;
}
