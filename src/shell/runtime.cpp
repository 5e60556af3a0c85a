#include "shell/runtime.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace tervanholt::shell {

void ThreadRuntime::spawn(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      base::logger("tervanholt::shell").error("task ended with an exception: {}", e.what());
    } catch (...) {
      base::logger("tervanholt::shell").error("task ended with an exception");
    }
  }).detach();
}

}  // namespace tervanholt::shell
