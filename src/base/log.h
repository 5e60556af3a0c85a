#pragma once
// Named loggers, one per module, named after the module path
// ("tervanholt_lib::audio::engine"). Until init_logging runs (and in the
// transcription worker, which never runs it) every logger discards its lines.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tervanholt::base {

// Installs the process logger: standard error, level filter from SPDLOG_LEVEL,
// only errors without it. Idempotent.
void init_logging();

// The logger for a target; never null.
spdlog::logger& logger(std::string_view target);

}  // namespace tervanholt::base
