/*
 * Adds up the user and system ticks of one stat line and converts them to seconds.
 */
#include "bench/kit/cpu_time.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace bench {

double CpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The name in field 2 may itself hold ')' or spaces, so counting starts after the last ')', at
  // field 3.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
