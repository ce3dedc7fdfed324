// HeaderText: received or sent bytes as they go into a console line. The text
// ends at the first zero byte or at limit bytes; control bytes (0x01 to 0x1F
// and 0x7F) are written as \xNN so that no client can put line breaks or
// terminal escapes into the operator's log. Bytes from 0x80 up (CP949 text)
// are written as they are.
#pragma once

#include <string>

std::string HeaderText(const unsigned char* bytes, int limit);

// The same text appended to out, for a caller that builds a line in room it
// made beforehand (at most 4 bytes of text for every byte).
void AppendHeaderText(std::string& out, const unsigned char* bytes, int limit);
