#pragma once
// Collects the lines a named logger writes during a test.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tervanholt::testing {

class LogCapture {
 public:
  // Attach before any thread logs to `target`.
  explicit LogCapture(std::string_view target) : logger_(base::logger(target)) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
    old_level_ = logger_.level();
    logger_.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    logger_.set_level(old_level_);
    auto& sinks = logger_.sinks();
    std::erase(sinks, sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "level text", e.g. "warning [SCAudioBridge] ...".
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace tervanholt::testing
