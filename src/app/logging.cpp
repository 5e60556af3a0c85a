/*
 * Sets up the process logger, and on request flushes the registered spdlog loggers and then all C
 * output streams.
 */
#include "app/logging.h"

#include <cstdio>
#include <memory>

#include "base/log.h"

namespace tervanholt::app {

void start_logging() {
  base::init_logging();
  base::logger("tervanholt_lib").info("Tervanholt starting up");
}

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
}

}  // namespace tervanholt::app
