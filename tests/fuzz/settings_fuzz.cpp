// settings_fuzz: the configuration parser on arbitrary text. Besides not
// crashing it must: leave the settings alone on failure and name the source
// and line; keep no blanks around a value and no line break inside one; give
// back the same settings when they are written out again as `name = value`
// lines; and not care about a comment line in front.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/database_settings.h"

namespace {

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "settings_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(condition) ((condition) ? (void)0 : Fail(#condition, __LINE__))

bool Same(const DatabaseSettings& a, const DatabaseSettings& b) {
  return a.db_name == b.db_name && a.db_host == b.db_host && a.db_user == b.db_user &&
         a.db_password == b.db_password;
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

void RequireTidy(const std::string& value) {
  REQUIRE(value.find('\n') == std::string::npos);
  if (!value.empty()) REQUIRE(!Blank(value.front()) && !Blank(value.back()));
}

// Starting values that no input can produce, so a change is always seen.
DatabaseSettings Sentinel() {
  DatabaseSettings settings;
  settings.db_name = " name ";
  settings.db_host = " host ";
  settings.db_user = " user ";
  settings.db_password = " password ";
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string source = "fuzz.conf";

  DatabaseSettings settings = Sentinel();
  std::string error;
  const bool ok = ParseSettings(text, source, settings, error);

  DatabaseSettings again = Sentinel();
  std::string errorAgain;
  // The comment goes after a leading byte-order mark, which only counts at
  // the very start.
  const size_t mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  const std::string commented = text.substr(0, mark) + "# a comment first\n" + text.substr(mark);
  REQUIRE(ParseSettings(commented, source, again, errorAgain) == ok);
  if (!ok) {
    REQUIRE(Same(settings, Sentinel()));
    REQUIRE(Same(again, Sentinel()));
    REQUIRE(error.compare(0, source.size() + 1, source + ":") == 0);
    // The same fault, one line further down.
    const size_t colon = error.find(':', source.size() + 1);
    REQUIRE(colon != std::string::npos);
    const long line = std::strtol(error.c_str() + source.size() + 1, nullptr, 10);
    const long lineAgain = std::strtol(errorAgain.c_str() + source.size() + 1, nullptr, 10);
    REQUIRE(line >= 1 && lineAgain == line + 1);
    return 0;
  }
  REQUIRE(Same(settings, again));
  const std::string* values[] = {&settings.db_name, &settings.db_host, &settings.db_user,
                                 &settings.db_password};
  for (const std::string* value : values)
    if (*value != " name " && *value != " host " && *value != " user " && *value != " password ")
      RequireTidy(*value);

  // Written out and read back, from the defaults.
  std::string written;
  written += "db_name = " + settings.db_name + "\n";
  written += "db_host = " + settings.db_host + "\n";
  written += "db_user = " + settings.db_user + "\n";
  written += "db_password = " + settings.db_password + "\n";
  DatabaseSettings reread;
  std::string rereadError;
  const bool sentinelLeft = settings.db_name == " name " || settings.db_host == " host " ||
                            settings.db_user == " user " || settings.db_password == " password ";
  if (!sentinelLeft) {
    REQUIRE(ParseSettings(written, source, reread, rereadError));
    REQUIRE(Same(reread, settings));
  }
  return 0;
}
