/*
 * Turns seconds since 1970 into UTC date and time by integer arithmetic, counting years from 1
 * March so that the leap day comes last.
 */
#include "platform/utc_text.h"

#include <cstdio>

std::string UtcText(int64_t seconds) {
  // A C++ remainder keeps the dividend's sign: -1 gives -1, turned here into 86399, which is
  // 23:59:59 of the day before.
  const int64_t ofDay = ((seconds % 86400) + 86400) % 86400;
  const int64_t days = (seconds - ofDay) / 86400 + 719468;  // from 0000-03-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March hold 153 days: dayOfYear 31 gives 157 / 153 = 1, April, and day 1
  // below.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // January and February close the year that began the March before.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];  // room for any year a 64-bit count can give
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(ofDay / 3600),
                static_cast<long long>(ofDay / 60 % 60), static_cast<long long>(ofDay % 60));
  return text;
}
