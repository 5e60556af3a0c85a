#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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
  // Runs fn on the runtime's one ordered queue and returns at once: the tasks
  // given here run one at a time, in the order they were given, beside the
  // tasks of spawn(). An exception escaping fn is caught and logged. When no
  // thread can be started, fn is not kept and the error is thrown.
  virtual void spawn_in_order(std::function<void()> fn) = 0;
};

class ThreadRuntime : public Runtime {
 public:
  ThreadRuntime();
  void spawn(std::function<void()> fn) override;
  // A thread runs the queue while it holds tasks and ends when it is empty;
  // the next task starts a new one. Nobody joins it.
  void spawn_in_order(std::function<void()> fn) override;

 private:
  struct OrderedQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<std::function<void()>>> tasks;
    bool running = false;
  };
  // Shared with the queue's thread, which may outlive the runtime.
  std::shared_ptr<OrderedQueue> ordered_;
};

}  // namespace tervanholt::shell
