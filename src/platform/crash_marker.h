#pragma once
// A crash leaves a small marker file behind; the next start reports it.
// The handler of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL writes the
// marker with async-signal-safe calls only (the path and the text around the
// signal number are prepared at installation) and then ends the process by
// the same signal, with its default action.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::platform {

// Installs the handlers for the whole process. The marker's folder is created
// here. Installing again replaces the path and the release. Fails (and
// installs nothing) when the folder cannot be made or the path is too long.
std::expected<void, std::string> install_crash_handler(const std::filesystem::path& marker, std::string_view release);

struct CrashMarker {
  int signal = 0;          // 0 when the marker does not say
  std::int64_t time = 0;   // seconds since 1970 (UTC); 0 when the marker does not say
  std::string release;     // empty when the marker does not say
};

// The marker's text as the handler writes it.
std::string crash_marker_text(int signal, std::int64_t time, std::string_view release);
// Reads what a marker says; a damaged marker still stands for a crash.
CrashMarker parse_crash_marker(std::string_view text);

// The marker left by an earlier run, removed. Nothing when there is none, or
// when it cannot be removed (it would be reported again at every start).
std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& marker);

// "SIGSEGV" and so on; "signal N" for another number.
std::string signal_name(int signal);

}  // namespace tervanholt::platform
