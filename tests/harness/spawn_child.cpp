/*
 * Forks and execs a child, then waits for it within a time limit. The pointer arrays for arguments
 * and environment are built before the fork, so the child only places its streams, applies limits
 * and user, and execs. ChildEnvironment makes a list fit for the launch's env, and the pid that
 * SpawnChild returns goes to WaitForChildExit, which reaps it.
 */
#include "tests/harness/spawn_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const ChildLaunch& launch, char* const* argv, char* const* envp,
                            int devnull) {
  int in = launch.stdin_fd >= 0 ? launch.stdin_fd : devnull;
  int out = launch.stdout_fd >= 0 ? launch.stdout_fd : devnull;
  int err = launch.stderr_fd >= 0 ? launch.stderr_fd : devnull;
  // dup2 clears O_CLOEXEC on the copy; a descriptor already in place
  // needs its flag cleared by hand.
  int wanted[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] == target) {
      fcntl(target, F_SETFD, 0);
    } else if (dup2(wanted[target], target) < 0) {
      _exit(127);
    }
  }
  // Both limits are set before the change of user, while a privileged process may still raise its
  // hard limits.
  if (launch.max_open_files) {
    struct rlimit limit;
    limit.rlim_cur = *launch.max_open_files;
    limit.rlim_max = *launch.max_open_files;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  if (launch.max_tasks) {
    struct rlimit limit;
    limit.rlim_cur = *launch.max_tasks;
    limit.rlim_max = *launch.max_tasks;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(127);
  }
  if (launch.run_as_uid) {
    const gid_t group = static_cast<gid_t>(*launch.run_as_uid);
    // Groups go first and the user id last: once root is given up, the group calls would be
    // refused. Setting the real, effective and saved ids leaves none to switch back to.
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
        setresuid(*launch.run_as_uid, *launch.run_as_uid, *launch.run_as_uid) != 0)
      _exit(127);
  }
  // After the change of user, which would clear it.
  if (launch.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The signal mask survives fork and exec, so a signal blocked in the spawning thread would stay
  // blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent, which exit would run and flush here too.
  _exit(127);
}

}  // namespace

pid_t SpawnChild(const ChildLaunch& launch) {
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : launch.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) ExecChild(launch, argv.data(), envp.data(), devnull);
  // close may overwrite the errno that fork left for the caller.
  int saved = errno;
  if (devnull >= 0) close(devnull);
  errno = saved;
  return pid;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& drop_prefixes,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    bool dropped = false;
    for (const std::string& prefix : drop_prefixes) {
      if (std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) dropped = true;
    }
    // An extra entry of the same name replaces it.
    const char* equals = std::strchr(*entry, '=');
    // The length takes in the equals sign: for HOME=/root it is 5, so HOME=/tmp replaces it and
    // HOMEDIR=/x does not.
    size_t name_length = equals ? static_cast<size_t>(equals - *entry) + 1 : 0;
    for (const std::string& added : extra) {
      if (name_length && added.compare(0, name_length, *entry, name_length) == 0) dropped = true;
    }
    if (!dropped) env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<int> WaitForChildExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so a child that has already ended is reaped even with
    // a timeout of 0.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (pidfd >= 0) close(pidfd);
      return status;
    }
    if (done < 0 && errno != EINTR) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      // Readable once the child has ended.
      struct pollfd entry = {pidfd, POLLIN, 0};
      poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd nothing wakes the wait, so the child is asked about again every 10 ms, or
      // sooner when less time is left.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return std::nullopt;
}
