/*
 * Recognises a request for help among the arguments and builds the usage text with the program
 * version filled in.
 */
#include "app/help.h"

#include <fmt/format.h>

#include "base/version.h"

namespace tervanholt::app {

bool asks_for_help(const std::vector<std::string>& args) {
  // Index 0 is the program path, so a lone "-h" after it matches at index 1, and an empty list
  // gives false.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

std::string help_text() {
  // The single {} takes PROGRAM_VERSION. A literal brace added to this text must be doubled, or
  // fmt reads it as a placeholder.
  return fmt::format(
      "Tervanholt {} records meetings from the microphone and the computer's own sound.\n"
      "\n"
      "Usage:\n"
      "  tervanholt              open the desktop window (needs a graphical session)\n"
      "  TERVANHOLT_SHELL=headless tervanholt\n"
      "                          run without a window: JSON-line requests on standard\n"
      "                          input, answers and events on standard output\n"
      "  TERVANHOLT_SHELL=desktop tervanholt\n"
      "                          the window or an error, never the JSON-lines front\n"
      "  tervanholt --help       print this text\n"
      "\n"
      "Environment:\n"
      "  SPDLOG_LEVEL            log level on standard error (\"info\", \"debug\";\n"
      "                          errors only when unset)\n"
      "  SENTRY_DSN              where error reports go; set but empty turns them off\n"
      "  SENTRY_ENVIRONMENT      the environment named in error reports (\"production\")\n",
      base::PROGRAM_VERSION);
}

}  // namespace tervanholt::app
