/*
 * Translates control requests between text lines and ControlCommand values. One table of names
 * drives both directions: Parse looks a name up to get its kind, Line looks the kind up to get its
 * name, and the takesArgument flag decides in both whether hex follows. A new command therefore
 * needs its row here.
 */
#include "protocol/control_command.h"

namespace {

struct Name {
  const char* text;
  ControlCommand::Kind kind;
  bool takesArgument;
};

const Name kNames[] = {
    {"online", ControlCommand::Kind::kOnline, false},
    {"kick", ControlCommand::Kind::kKick, true},
    {"notice", ControlCommand::Kind::kNotice, true},
    {"status", ControlCommand::Kind::kStatus, false},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ControlCommand::Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xC0 would be negative and index before kDigits; as
    // unsigned it gives 12 and 0, "c0".
    const unsigned char b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

bool ControlCommand::Unhex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  // Decoding into a local leaves bytes unchanged when a later digit fails.
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    // "4a" gives 4 * 16 + 10 = 74.
    out += static_cast<char>(high * 16 + low);
  }
  bytes = std::move(out);
  return true;
}

bool ControlCommand::Parse(const std::string& line, ControlCommand& out, std::string& error) {
  const size_t blank = line.find(' ');
  // Without a blank, find gives npos and substr takes the whole line.
  const std::string name = line.substr(0, blank);
  for (const Name& n : kNames) {
    if (name != n.text) continue;
    if (!n.takesArgument) {
      // A trailing blank alone counts as an argument here.
      if (blank != std::string::npos) {
        error = name + " takes no argument";
        return false;
      }
      out = ControlCommand(n.kind, std::string());
      return true;
    }
    std::string argument;
    if (blank == std::string::npos || blank + 1 == line.size()) {
      error = name + " needs an argument";
      return false;
    }
    // Everything after the first blank must be hex, so a second blank is refused too.
    if (!Unhex(line.substr(blank + 1), argument)) {
      error = name + ": the argument is not hex";
      return false;
    }
    out = ControlCommand(n.kind, std::move(argument));
    return true;
  }
  error = "unknown command '" + name + "'";
  return false;
}

std::string ControlCommand::Line() const {
  for (const Name& n : kNames) {
    if (n.kind != kind_) continue;
    return std::string(n.text) + (n.takesArgument ? " " + Hex(argument_) : std::string()) + "\n";
  }
  return "\n";
}
