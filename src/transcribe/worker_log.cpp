#include "transcribe/worker_log.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/log.h"

namespace tervanholt::transcribe {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::transcribe"); }

void emit(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  log().debug("[transcribe-worker] {}", base::lossy_utf8(line));
  line.clear();
}

}  // namespace

void read_worker_lines(base::UniqueFd fd) {
  char buffer[8192];
  std::string line;
  bool overlong = false;  // dropping the rest of a line already cut
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!overlong) line.append(piece.substr(0, MAX_WORKER_LOG_LINE - line.size()));
      if (newline == std::string_view::npos) {
        if (!overlong && line.size() >= MAX_WORKER_LOG_LINE) {
          emit(line);
          overlong = true;
        }
        break;
      }
      if (!overlong) emit(line);
      overlong = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!line.empty()) emit(line);
}

void relay_worker_lines(base::UniqueFd fd) {
  try {
    std::thread(read_worker_lines, std::move(fd)).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the pipe closes with the failed start, and the
    // worker's next line of log text ends it with SIGPIPE instead of
    // leaving it blocked on a full pipe.
    log().warn("[transcribe-worker] no thread for the worker's log: {}", e.what());
  }
}

}  // namespace tervanholt::transcribe
