#pragma once
// The desktop process's logging: installs the process logger (standard
// error, level filter from SPDLOG_LEVEL, errors only without it) and writes
// the first line of a start, "Tervanholt starting up", at info level.
namespace tervanholt::app {

void start_logging();

// Writes out what every logger and the C streams still hold, before the
// process ends without running destructors.
void flush_logs();

}  // namespace tervanholt::app
