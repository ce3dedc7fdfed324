// A build without prometheus-cpp: nothing is counted, and metrics_port is
// refused at start-up.
#include "metrics/exposition.h"

namespace exposition {

bool Available() { return false; }

bool Serve(const std::string&, int, std::string* error) {
  *error = "not available in this build";
  return false;
}

void SetScrapeHook(std::function<void()>) {}
void Add(Value, double, int) {}
void Set(Value, double, int) {}
void Observe(Histogram, double) {}

}  // namespace exposition
