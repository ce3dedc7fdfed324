// ControlCommand: one request on the server's control socket, and the form
// its lines take between tav-admin and the server. A request is one line:
// the command's name, and for kick and notice a blank and the argument's
// bytes in hex (a member id or a text in the wire encoding may hold any
// byte). The answer is lines: "ok" or "error " and why, then the body. Both
// sides build and read the lines here. A plain value.
#pragma once

#include <string>
#include <utility>

class ControlCommand {
 public:
  enum class Kind { kOnline, kKick, kNotice, kStatus };

  // The longest request line the server reads, its newline included.
  static constexpr size_t kMaxLine = 4096;

  ControlCommand() = default;
  ControlCommand(Kind kind, std::string argument) : kind_(kind), argument_(std::move(argument)) {}

  // Reads a request line (without its newline): false, with error, for an
  // unknown name, a missing or surplus argument, or hex that does not read.
  static bool Parse(const std::string& line, ControlCommand& out, std::string& error);
  // The request line, newline included.
  std::string Line() const;

  Kind kind() const { return kind_; }
  const std::string& argument() const { return argument_; }

  // Bytes as lower-case hex, and back: false for odd lengths or non-hex.
  static std::string Hex(const std::string& bytes);
  static bool Unhex(const std::string& hex, std::string& bytes);

 private:
  Kind kind_ = Kind::kStatus;
  std::string argument_;
};
