// CPU time from /proc, for the benchmarks' CPU-per-line figures.
#pragma once

#include <string>

namespace bench {

// CPU seconds (user and system) in a /proc stat file: a process's counts
// all its threads, a task's one thread. Negative when it cannot be read.
double CpuSeconds(const std::string& statPath);

}  // namespace bench
