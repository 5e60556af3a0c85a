#include "base/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tervanholt::base {

namespace {

struct Registry {
  std::mutex mutex;
  bool initialised = false;
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: loggers may be used by threads that outlive static destruction.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void init_logging() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.initialised) return;
  r.initialised = true;
  r.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
  for (auto& [name, log] : r.loggers) {
    log->sinks().assign(1, r.sink);
    // Picks up a per-target level from SPDLOG_LEVEL, else the global one.
    spdlog::initialize_logger(log);
  }
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  std::shared_ptr<spdlog::logger> log;
  if (r.initialised) {
    log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    // A per-target level from SPDLOG_LEVEL ("target=debug") wins over the global one.
    spdlog::initialize_logger(log);
  } else {
    log = std::make_shared<spdlog::logger>(std::string(target), std::make_shared<spdlog::sinks::null_sink_mt>());
    log->set_level(spdlog::level::off);
  }
  auto& ref = *log;
  r.loggers.emplace(std::string(target), std::move(log));
  return ref;
}

}  // namespace tervanholt::base
