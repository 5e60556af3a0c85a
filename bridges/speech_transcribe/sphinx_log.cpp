/*
 * Keeps the library's latest error line for each thread and builds failure sentences from it.
 * on_log stores the line, a later error replaces an earlier one, and taking it empties the record,
 * so a set-up that takes once before it begins does not report an older reason.
 */
#include "bridges/speech_transcribe/sphinx_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <sphinxbase/err.h>

namespace tervanholt::speech_bridge {
namespace {

thread_local std::string LAST_ERROR;

// 'ERROR: "acmod.c", line 78: Folder ...' becomes 'Folder ...'.
std::string without_position(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (const auto quote = line.find(": \""); quote != std::string_view::npos) {
    if (const auto rest = line.find(": ", quote + 3); rest != std::string_view::npos) return std::string(line.substr(rest + 2));
  }
  if (const auto colon = line.find(": "); colon != std::string_view::npos) return std::string(line.substr(colon + 2));
  return std::string(line);
}

void on_log(void*, err_lvl_t level, const char* format, ...) {
  if (level != ERR_ERROR && level != ERR_FATAL) return;
  // A longer line is cut to 1023 characters and stays NUL-terminated.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LAST_ERROR = without_position(line);
}

}  // namespace

void capture_sphinx_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The null stream first: it also silences the configuration dump, which
    // bypasses the callback.
    err_set_logfp(nullptr);
    err_set_callback(on_log, nullptr);
  });
}

std::string take_sphinx_error() { return std::exchange(LAST_ERROR, {}); }

std::string sphinx_failure(std::string_view what) {
  std::string reason = take_sphinx_error();
  return reason.empty() ? std::string(what) : std::string(what) + ": " + reason;
}

}  // namespace tervanholt::speech_bridge
