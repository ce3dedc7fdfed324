// UtcText: a time in seconds since 1970 as an ISO 8601 UTC text to the
// second, "2027-01-15T08:01:01Z". Worked out from the count of days (the
// proleptic Gregorian calendar), so it is the same on every system, takes no
// lock and needs no time zone, for any time a 64-bit count holds.
#pragma once

#include <cstdint>
#include <string>

std::string UtcText(int64_t seconds);
