#include "app/logging.h"

#include "base/log.h"

namespace tervanholt::app {

void start_logging() {
  base::init_logging();
  base::logger("tervanholt_lib").info("Tervanholt starting up");
}

}  // namespace tervanholt::app
