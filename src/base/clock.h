#pragma once
// Time and waiting. Every wait in the program goes through a Clock, so tests
// can run time-dependent behaviour in virtual time with ManualClock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tervanholt::base {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using UtcTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual UtcTime utc_now() const = 0;

  // Waits on cv (with lock held on entry and on return) until pred holds, the
  // deadline passes or stop is requested. Returns pred().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          MonoTime deadline, std::stop_token stop, const std::function<bool()>& pred) = 0;

  // Sleeps until the deadline; false when stop was requested first.
  bool sleep_until(MonoTime deadline, std::stop_token stop = {});
  bool sleep_for(Duration d, std::stop_token stop = {}) { return sleep_until(now() + d, stop); }
};

// The real clocks; shared, never destroyed.
std::shared_ptr<Clock> system_clock();

// Virtual time for tests: time moves only through advance(); sleepers wake
// when their deadline is reached.
class ManualClock : public Clock {
 public:
  explicit ManualClock(UtcTime utc_start = UtcTime{std::chrono::seconds(1'700'000'000)});
  MonoTime now() const override;
  UtcTime utc_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override;

  // Moves both clocks forward and wakes every waiter.
  void advance(Duration d);
  // Sets the wall clock alone (monotonic time does not jump).
  void set_utc(UtcTime t);
  // Number of threads inside wait_until whose deadline is still ahead. A
  // sleeper that advance() has already woken does not count, even before it
  // has left the list, so a test that waits for the next sleep never advances
  // twice into one.
  std::size_t waiters() const;
  // Blocks (in real time, at most `timeout`) until at least n threads wait; false on time-out.
  bool await_waiters(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable_any* cv;
    MonoTime deadline;
  };
  std::size_t pending_waiters_locked() const;
  // The times are atomics so that now() takes no lock: waiters read it while
  // holding their own mutex, which advance() takes after the registry's.
  std::atomic<Duration::rep> mono_{std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()};
  std::atomic<std::chrono::system_clock::duration::rep> utc_;
  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_changed_;
  std::vector<Waiter> waiters_;
};

}  // namespace tervanholt::base
