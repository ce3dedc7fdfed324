// The console writer's (console.cpp) use of the system, where Windows and
// POSIX differ: console_output_posix.cpp and console_output_windows.cpp.
// Called by the writer thread, or by any thread when the writer could not
// be made.
#pragma once

#include <string>

namespace console_output {

// Writes all of text to the standard output, with no C runtime buffer
// between; gives up quietly when the output is gone, as serving goes on.
void WriteAll(const std::string& text);

// Sleeps about nanos nanoseconds (at least a millisecond's worth on
// Windows), for lines to gather.
void Pause(long nanos);

}  // namespace console_output
