#include "tests/harness/process_state.h"

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

// The state letter of /proc/.../stat, after the command's closing paren.
char TaskState(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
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
