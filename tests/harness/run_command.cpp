/*
 * Runs a child on three temporary files: the input is written in full before the child starts, and
 * the outputs are read back after the wait. A child that outlives the timeout is killed, and what
 * it wrote until then is still returned.
 */
#include "tests/harness/run_command.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "tests/harness/spawn_child.h"

namespace {

int TemporaryFile() {
  char path[] = "/tmp/tav-testkit-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  // The open descriptor keeps the file usable without its name, so nothing is left in /tmp even if
  // the test program dies.
  if (fd >= 0) unlink(path);
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  if (fd < 0) return text;
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string CommandResult::Describe() const {
  std::string text;
  if (!started) return "could not start";
  text = timed_out ? "timed out" : "exit status " + std::to_string(exit_status);
  text += "; stdout: [" + out + "]; stderr: [" + err + "]";
  return text;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& extra_env,
                         std::chrono::milliseconds timeout) {
  CommandResult result;
  int in = TemporaryFile();
  int out = TemporaryFile();
  int err = TemporaryFile();
  if (in >= 0) {
    size_t written = 0;
    while (written < input.size()) {
      ssize_t n = write(in, input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // The child inherits this descriptor along with its file position; without the rewind it would
    // start at the end and read nothing.
    lseek(in, 0, SEEK_SET);
  }
  ChildLaunch launch;
  launch.argv = argv;
  launch.env = ChildEnvironment({}, extra_env);
  launch.stdin_fd = in;
  launch.stdout_fd = out;
  launch.stderr_fd = err;
  pid_t pid = SpawnChild(launch);
  if (pid > 0) {
    result.started = true;
    std::optional<int> status = WaitForChildExit(pid, timeout);
    if (!status) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      // A second, bounded wait for the killed child. Ended by the signal, it leaves exit_status at
      // -1.
      status = WaitForChildExit(pid, std::chrono::seconds(10));
    }
    if (status && WIFEXITED(*status)) result.exit_status = WEXITSTATUS(*status);
  }
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  return result;
}
