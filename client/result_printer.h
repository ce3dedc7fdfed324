// ResultPrinter: renders command results and talk lines for a person (text,
// a table for the friend list) or for a program (--json: one JSON object per
// line, errors included). Returns the text for standard output and for
// standard error; the caller writes it. Stateless apart from the mode.
#pragma once

#include <string>

#include "client/command_report.h"
#include "client/member_session.h"

class ResultPrinter {
 public:
  struct Output {
    std::string out;
    std::string err;
  };

  explicit ResultPrinter(bool json) : json_(json) {}

  Output Login(const CommandReport& result, const std::string& id) const;
  Output Friends(const CommandReport& result) const;
  Output FriendChange(const CommandReport& result, const std::string& command,
                      const std::string& id) const;
  Output Say(const CommandReport& result) const;
  // A talk line, or a presence change ("bob is online", "bob went away").
  Output Talk(const MemberSession::TalkLine& line) const;
  Output Listening(const std::string& id) const;
  Output Failure(const CommandReport& result) const;
  // The note a success may carry; nothing when it has none.
  Output Note(const CommandReport& result) const;

  static std::string JsonString(const std::string& text);
  // Terminal columns the local text takes (Hangul takes two each).
  static int DisplayWidth(const std::string& text);

 private:
  bool json_;
};
