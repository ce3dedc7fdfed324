// Ids and names shown as one line: "a, b, c".
#pragma once

#include <string>
#include <vector>

inline std::string CommaList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}
