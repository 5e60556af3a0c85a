#pragma once
// A runtime that holds every task until released, so a test decides when
// tasks start; released tasks run on threads of their own.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "shell/runtime.h"

namespace tervanholt::test_support {

class HeldRuntime : public shell::Runtime {
 public:
  void spawn(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(fn));
  }
  void spawn_in_order(std::function<void()> fn) override { spawn(std::move(fn)); }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void release() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(held_);
    }
    for (auto& t : tasks) threads_.spawn(std::move(t));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> held_;
  shell::ThreadRuntime threads_;
};

}  // namespace tervanholt::test_support
