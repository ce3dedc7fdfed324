// Standard output for the running log. Each call writes its text at once,
// unbuffered, so lines of different threads never tear inside one call and
// nothing waits in a buffer when standard output is a pipe.
#pragma once

#include <string>

void ConsoleWrite(const std::string& text);
