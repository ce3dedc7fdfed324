// The signals that stop the server (SIGTERM, SIGINT): each is reported on
// standard error, then ends the process as it would have by default.
#pragma once

// Installs the reporting handlers. Before any "listening" line: whoever
// reads it may signal at once.
void ReportStopSignals();
