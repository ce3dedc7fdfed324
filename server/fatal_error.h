// Ends the server: message and a newline on standard error, exit status 1.
#pragma once

[[noreturn]] void FatalError(const char* message);
