// Bytes made safe for a log or a terminal line.
#pragma once

#include <string>

// Printable ASCII stays as it is; a backslash and every other byte (control
// characters, bytes of multi-byte encodings) become \xHH.
std::string PrintableBytes(const std::string& bytes);
