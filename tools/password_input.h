// Reading a password from standard input for the operator tool.
#pragma once

#include <string>

// One line from standard input. On a terminal: prompts on standard error,
// reads without echo, and asks a second time to confirm. False with error
// set when nothing was read or the two entries differ.
bool ReadNewPassword(const std::string& prompt, std::string& password, std::string& error);
