// The check behind the owned handle types: a wait or release on a handle
// they own can fail only when the program is wrong (a closed handle, a mutex
// released by a thread that does not hold it). Serving on from there would
// run unguarded, so it ends the process with a line on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void CheckHandleCall(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::fflush(stderr);
  std::abort();
}
