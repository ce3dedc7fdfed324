/*
 * Answers questions about a process by parsing /proc text. WaitUntilStopped rereads the state of
 * every thread until all are stopped or the deadline passes, while PortListens takes a single
 * look.
 */
#include "tests/harness/process_state.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The state letter of /proc/.../stat, after the command's closing paren.
char TaskState(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string line;
  std::getline(stat, line);
  // The last paren, because the command name may hold parens and spaces itself: "12 (a) b) T 1"
  // yields 'T'.
  const size_t close = line.rfind(')');
  // A thread that ended after it was listed has no readable file and gives '?', which counts as
  // not stopped, so the caller looks again.
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

bool AllTasksStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool stopped = true;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const char state = TaskState(tasks + "/" + entry->d_name + "/stat");
    // 'T' is stopped by a signal, 't' stopped by a tracer.
    if (state != 'T' && state != 't') stopped = false;
  }
  closedir(dir);
  return stopped;
}

}  // namespace

bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!AllTasksStopped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool PortListens(pid_t pid, int port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  char wanted_port[8];
  // The table writes ports as four uppercase hex digits: 8080 is "1F90".
  std::snprintf(wanted_port, sizeof wanted_port, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    // State 0A is LISTEN. This table holds IPv4 sockets only.
    if (colon == std::string::npos || state != "0A") continue;
    if (local.substr(colon + 1) == wanted_port) return true;
  }
  return false;
}
