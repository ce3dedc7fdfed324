// How a statement on the pool ended, in the terms the operator's metrics and
// events use: run, failed with the database answering (a duplicate, a bad
// value), or failed because the database could not be reached. MySQL++'s
// exceptions are sorted here, at the database layer's boundary.
#pragma once

#include <mysql++/mysql++.h>

#include "metrics/metrics.h"

// Reports a statement that began at started and ended with failure (null:
// it ran) to the metrics.
void ReportStatement(metrics::Clock::time_point started, const mysqlpp::Exception* failure);
