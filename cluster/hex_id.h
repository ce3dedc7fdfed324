// Member ids and node keys in NATS subjects: ids are bytes (CP949, any
// value but zero), subjects are dot-separated printable tokens, so ids go
// into subjects as lower-case hex, two digits a byte.
#pragma once

#include <string>

std::string HexEncode(const std::string& bytes);
// The bytes of an even-length hex text; false (out untouched) for anything
// else, the empty text included.
bool HexDecode(const std::string& hex, std::string& out);
