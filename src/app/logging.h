#pragma once
// The desktop process's logging: installs the process logger (standard
// error, level filter from SPDLOG_LEVEL, errors only without it) and writes
// the first line of a start, "Tervanholt starting up", at info level.
namespace tervanholt::app {

void start_logging();

}  // namespace tervanholt::app
