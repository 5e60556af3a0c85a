#pragma once
// The parent's relay of the worker's standard error into its own log.
#include "base/fd.h"

namespace tervanholt::transcribe {

// The longest part of one line that is logged; the rest of a longer line is
// dropped, so a child that never ends a line cannot fill the parent's memory.
inline constexpr std::size_t MAX_WORKER_LOG_LINE = 64 * 1024;

// Reads `fd` to its end (or its first read error, which is ignored) through
// an 8 KiB buffer and logs each line at debug level as "[transcribe-worker]
// {line}" under tervanholt_lib::commands::transcribe; a trailing "\r" goes
// with the line end, invalid UTF-8 is replaced.
void read_worker_lines(base::UniqueFd fd);

// Runs read_worker_lines on a thread of its own, detached: nobody waits for
// it, and it ends when the child's standard error closes.
void relay_worker_lines(base::UniqueFd fd);

}  // namespace tervanholt::transcribe
