/*
 * Implements waiting for Clock against the real clocks and against a manual clock whose monotonic
 * time moves only through advance(). A thread waiting on the manual clock lists its mutex,
 * condition variable and deadline in waiters_, blocks, and takes itself off the list before
 * returning. advance() moves the time first and then notifies the listed threads, which check it
 * again.
 */
#include "base/clock.h"

#include <algorithm>

namespace tervanholt::base {

namespace {

class SystemClock : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override {
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

bool Clock::sleep_until(MonoTime deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so only the deadline or a stop request ends the wait; the
  // token then tells which.
  wait_until(lock, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<Clock> system_clock() {
  // The pointer is never deleted, so threads still running during static destruction can use the
  // clock.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

ManualClock::ManualClock(UtcTime utc_start) : utc_(utc_start.time_since_epoch().count()) {}

Clock::MonoTime ManualClock::now() const { return MonoTime(Duration(mono_.load())); }

Clock::UtcTime ManualClock::utc_now() const {
  return UtcTime(std::chrono::system_clock::duration(utc_.load()));
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             MonoTime deadline, std::stop_token stop, const std::function<bool()>& pred) {
  // Registration happens without the caller's lock: advance() takes the
  // registry first and each waiter's mutex second.
  lock.unlock();
  {
    std::lock_guard reg(mutex_);
    waiters_.push_back({lock.mutex(), &cv, deadline});
  }
  waiters_changed_.notify_all();
  lock.lock();
  // advance() may have run between registering and relocking, when its notification reached
  // nobody; testing the time before blocking catches that.
  while (!pred() && !stop.stop_requested() && now() < deadline) {
    cv.wait(lock, stop, [&] { return pred() || now() >= deadline; });
  }
  // Taken while the caller's lock is still held, since the unlock below lets other threads change
  // what pred reads.
  const bool result = pred();
  lock.unlock();
  {
    std::lock_guard reg(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv && w.mutex == lock.mutex(); });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  waiters_changed_.notify_all();
  lock.lock();
  return result;
}

void ManualClock::advance(Duration d) {
  // Held through the whole loop: a waiter needs this mutex to leave the list, so the mutex and
  // condition variable it points to cannot go away meanwhile.
  std::lock_guard reg(mutex_);
  mono_ += d.count();
  utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  for (const auto& w : waiters_) {
    // Taking the waiter's mutex orders this wake-up after its check of the time.
    { std::lock_guard wl(*w.mutex); }
    w.cv->notify_all();
  }
}

void ManualClock::set_utc(UtcTime t) { utc_ = t.time_since_epoch().count(); }

std::size_t ManualClock::pending_waiters_locked() const {
  const auto t = now();
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.deadline > t; }));
}

std::size_t ManualClock::waiters() const {
  std::lock_guard reg(mutex_);
  return pending_waiters_locked();
}

bool ManualClock::await_waiters(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock reg(mutex_);
  return waiters_changed_.wait_for(reg, timeout, [&] { return pending_waiters_locked() >= n; });
}

}  // namespace tervanholt::base
