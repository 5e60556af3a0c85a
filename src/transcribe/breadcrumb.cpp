/*
 * Joins what and code into one message and hands it to the error reporter as a warning.
 */
#include "transcribe/breadcrumb.h"

#include <fmt/format.h>

#include "base/error_reporter.h"

namespace tervanholt::transcribe {

void breadcrumb(std::string_view what, std::string_view code) {
  base::error_reporter().add_breadcrumb("private-mode", fmt::format("{}: {}", what, code), base::ReportLevel::Warning);
}

}  // namespace tervanholt::transcribe
