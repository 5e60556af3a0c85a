/*
 * Closures posted from other threads wait in a mutex-guarded queue until the thread inside run()
 * executes them, oldest first.
 */
#include "base/main_loop.h"

namespace tervanholt::base {

void PlainMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

bool PlainMainLoop::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void PlainMainLoop::run() {
  std::unique_lock lock(mutex_);
  owner_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The mutex is not recursive, and fn may itself call post(), quit() or is_main_thread(), so it
    // runs unlocked.
    lock.unlock();
    fn();
    lock.lock();
  }
  quit_ = false;
}

void PlainMainLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_one();
}

}  // namespace tervanholt::base
