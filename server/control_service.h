// ControlService: what the server does for one request on its control
// socket (tav-admin online, kick, notice, status): reads the request line
// (ControlCommand) and gives the whole answer, "ok" or "error ..." and then
// its lines. It works on this server's roster, its seats and its cluster
// node; the socket that carries the lines is control_socket.h's.
//
// Answers, after "ok":
//   online  one line per logged-in session: hex id, node, address, the
//           log-in time (UTC, ISO 8601), tab-separated
//   kick    "ended N" (the sessions of the member)
//   notice  "reached N" (the members that took the line)
// On a cluster these three are this node's answer and every other node's
// (ClusterControl), with "unanswered N" last when N nodes gave none in time.
//   status  "name value" lines: node, seats, connections, logged_in,
//           database, cluster
//
// Threads: the control socket's one thread; the roster and the cluster node
// take their own locks.
#pragma once

#include <string>
#include <utility>

class LocalRoster;

class ControlService {
 public:
  // node: this server's name in the listing; sender: the notices' sender
  // id; seats: the seat limit. Nothing is owned.
  ControlService(LocalRoster& roster, std::string node, std::string sender, int seats)
      : roster_(roster), node_(std::move(node)), sender_(std::move(sender)), seats_(seats) {}

  // The answer to one request line (without its newline), from every
  // node of the cluster.
  std::string Answer(const std::string& line);
  // The same for this node's members alone: what another node asks for.
  std::string AnswerHere(const std::string& line);

 private:
  std::string Online();
  std::string Kick(const std::string& id);
  std::string Notice(const std::string& text);
  std::string Status();

  LocalRoster& roster_;
  const std::string node_;
  const std::string sender_;
  const int seats_;
};
