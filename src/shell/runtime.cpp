/*
 * Runs tasks on detached threads: spawn gives each its own, while spawn_in_order feeds a queue
 * drained by at most one thread at a time. The queue's running flag, guarded by its mutex, tells a
 * new task whether it must start that thread.
 */
#include "shell/runtime.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace tervanholt::shell {

namespace {

// An exception leaving a thread's function would end the whole process.
void run_task(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::logger("tervanholt::shell").error("task ended with an exception: {}", e.what());
  } catch (...) {
    base::logger("tervanholt::shell").error("task ended with an exception");
  }
}

}  // namespace

ThreadRuntime::ThreadRuntime() : ordered_(std::make_shared<OrderedQueue>()) {}

void ThreadRuntime::spawn(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] { run_task(fn); }).detach();
}

void ThreadRuntime::spawn_in_order(std::function<void()> fn) {
  // Held by pointer so that the failure path can find this very task; two std::function objects
  // cannot be compared.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lock(ordered_->mutex);
    ordered_->tasks.push_back(task);
    if (ordered_->running) return;
    ordered_->running = true;
  }
  try {
    std::thread([queue = ordered_] {
      for (;;) {
        std::shared_ptr<std::function<void()>> next;
        {
          std::lock_guard lock(queue->mutex);
          if (queue->tasks.empty()) {
            // Cleared under the same lock as the empty test, so a task added afterwards sees false
            // and starts a thread instead of being stranded.
            queue->running = false;
            return;
          }
          next = std::move(queue->tasks.front());
          queue->tasks.pop_front();
        }
        // Runs unlocked, so a task may itself queue another.
        run_task(*next);
      }
    }).detach();
  } catch (...) {
    // No thread: this task is not kept (its caller hears of the failure);
    // tasks queued meanwhile wait for the next one to start a thread.
    std::lock_guard lock(ordered_->mutex);
    std::erase(ordered_->tasks, task);
    ordered_->running = false;
    throw;
  }
}

}  // namespace tervanholt::shell
