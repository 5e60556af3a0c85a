/*
 * Exposes the reporting endpoint compiled in through a macro the build must define.
 */
#include "reporting/sentry_options.h"

#ifndef TERVANHOLT_SENTRY_DSN
#error "TERVANHOLT_SENTRY_DSN must be defined by the build"
#endif

namespace tervanholt::app {

std::string_view builtin_sentry_dsn() { return TERVANHOLT_SENTRY_DSN; }

}  // namespace tervanholt::app
