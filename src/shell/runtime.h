#pragma once
#include <functional>

namespace tervanholt::shell {

// The async runtime: one thread per task. Tasks arrive at human speed, so
// there is nothing to size and nothing starves. Work the program would hand
// to a blocking pool runs inline in its task.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Starts fn on its own thread and returns at once. Nobody joins it; an
  // exception escaping fn is caught and logged.
  virtual void spawn(std::function<void()> fn) = 0;
};

class ThreadRuntime : public Runtime {
 public:
  void spawn(std::function<void()> fn) override;
};

}  // namespace tervanholt::shell
