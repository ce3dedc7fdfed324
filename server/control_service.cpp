/*
 * Turns one request line into the full text of its answer. Answer first runs the request on this
 * node through AnswerHere, then, on a cluster, sends the same line to the other nodes and merges
 * what they return into the local body. The merge relies on the format the handlers here produce:
 * "ok" and a newline, then either listing rows or one word, a blank and a count. A change to that
 * format must be made in the merge too.
 */
#include "server/control_service.h"

#include <cstdlib>
#include <set>
#include <vector>

#include "cluster/cluster_control.h"
#include "cluster/cluster_node.h"
#include "metrics/event_log.h"
#include "metrics/metrics.h"
#include "platform/utc_text.h"
#include "protocol/control_command.h"
#include "protocol/talk_message.h"
#include "session/local_roster.h"

namespace {

constexpr int kNoticeByte = 1;

}  // namespace

std::string ControlService::Answer(const std::string& line) {
  const std::string here = AnswerHere(line);
  ControlCommand command;
  std::string error;
  // The local part has already taken effect here. An error, such as a malformed id, ends the
  // request before any other node is asked, but "ended 0" is still ok and goes on to them.
  if (here.compare(0, 3, "ok\n") != 0 || !ControlCommand::Parse(line, command, error) ||
      command.kind() == ControlCommand::Kind::kStatus || !clusterNode.Enabled())
    return here;
  // Read once before gathering, so the shortfall below is measured against the same number.
  const size_t expected = clusterNode.KnownNodes();
  const std::vector<std::string> others = clusterControl.Gather(line, expected);
  std::string body = here.substr(3);
  if (command.kind() == ControlCommand::Kind::kOnline) {
    for (const std::string& answer : others)
      if (answer.compare(0, 3, "ok\n") == 0) body += answer.substr(3);
  } else {
    // "ended N" or "reached N": the counts add up.
    const size_t blank = body.find(' ');
    // With "ended 2" here and "ended 3" from another node, parsing starts after each blank and
    // stops at the newline, giving "ended 5".
    unsigned long long total = std::strtoull(body.c_str() + blank + 1, nullptr, 10);
    for (const std::string& answer : others) {
      const size_t at = answer.find(' ');
      if (answer.compare(0, 3, "ok\n") == 0 && at != std::string::npos)
        total += std::strtoull(answer.c_str() + at + 1, nullptr, 10);
    }
    body = body.substr(0, blank) + " " + std::to_string(total) + "\n";
  }
  // An error answer adds nothing to the body but still counts as answered. The comparison also
  // keeps the unsigned subtraction from wrapping.
  if (others.size() < expected)
    body += "unanswered " + std::to_string(expected - others.size()) + "\n";
  return "ok\n" + body;
}

// Must stay local: other nodes' requests come in here, and gathering from it would send them round
// the cluster again.
std::string ControlService::AnswerHere(const std::string& line) {
  ControlCommand command;
  std::string error;
  if (!ControlCommand::Parse(line, command, error)) return "error " + error + "\n";
  switch (command.kind()) {
    case ControlCommand::Kind::kOnline:
      return Online();
    case ControlCommand::Kind::kKick:
      return Kick(command.argument());
    case ControlCommand::Kind::kNotice:
      return Notice(command.argument());
    case ControlCommand::Kind::kStatus:
      return Status();
  }
  return "error unknown command\n";
}

std::string ControlService::Online() {
  std::string answer = "ok\n";
  for (const LoggedInSession& session : roster_.LoggedIn()) {
    answer += ControlCommand::Hex(session.id) + "\t" + node_ + "\t" +
              EventLog::AddressText(session.peerAddress) + "\t" +
              UtcText(static_cast<int64_t>(session.since)) + "\n";
  }
  return answer;
}

std::string ControlService::Kick(const std::string& id) {
  // The roster takes a C string, so an id with a NUL inside would be cut there and could match
  // another member.
  if (id.empty() || id.size() > static_cast<size_t>(Session::kMaxIdLength) ||
      id.find('\0') != std::string::npos)
    return "error not a member id\n";
  const int ended = roster_.EndSessionsOf(id.c_str());
  if (ended > 0) eventLog.SessionsEnded(id, ended);
  return "ok\nended " + std::to_string(ended) + "\n";
}

std::string ControlService::Notice(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "error a notice holds no NUL byte\n";
  // The bytes a one-to-one chat of the sender would carry.
  const Message talk = TalkMessage::Build(sender_.c_str(), kNoticeByte, kNoticeByte, text.c_str());
  // A text the record cannot hold whole is refused rather than cut.
  TalkMessage built;
  // Parsing the built record back shows what a client would get; any difference from the text
  // means it was cut.
  if (!TalkMessage::Parse(talk, &built) || built.Text() != text)
    return "error the notice does not fit in one talk line (at most " +
           std::to_string(built.Text().size()) + " bytes from this sender)\n";
  // Each member once, however many sessions it has: the roster's delivery
  // decides which of them get the line.
  std::set<std::string> members;
  for (const LoggedInSession& session : roster_.LoggedIn()) members.insert(session.id);
  int reached = 0;
  for (const std::string& id : members)
    if (roster_.DeliverHere(id.c_str(), talk) == Roster::Handover::kReached) ++reached;
  return "ok\nreached " + std::to_string(reached) + "\n";
}

std::string ControlService::Status() {
  const int connections = roster_.Count();
  // Counted in a separate call from the connections, so the two figures may differ by a moment.
  const size_t loggedIn = roster_.LoggedIn().size();
  std::string cluster = "off";
  if (clusterNode.Enabled()) {
    cluster = clusterNode.Connected()
                  ? "connected, " + std::to_string(clusterNode.KnownNodes()) + " other nodes"
                  : "not connected";
  }
  return "ok\nnode " + node_ + "\nseats " + std::to_string(connections) + "/" +
         std::to_string(seats_) + "\nconnections " + std::to_string(connections) + "\nlogged_in " +
         std::to_string(loggedIn) + "\ndatabase " + (metrics::DatabaseUp() ? "up" : "lost") +
         "\ncluster " + cluster + "\n";
}
