#pragma once
// The two notifications of the upload queue. Both wait through the clock, so
// tests drive them in virtual time, and both end a wait when stop is
// requested.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace tervanholt::upload {

// Wakes one waiter; a wake-up given while nobody waits is kept as one
// pending permit (further ones merge into it), so the next wait ends at once.
class WakeOne {
 public:
  explicit WakeOne(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  void notify();
  // Until a permit is there (and takes it), the deadline passes or stop is
  // requested. True when a permit was taken.
  bool wait_until(base::Clock::MonoTime deadline, std::stop_token stop);

 private:
  std::shared_ptr<base::Clock> clock_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// Wakes every waiter registered at the moment it fires and keeps nothing.
// A waiter registers first and waits with its ticket, so a notification
// between the two is not missed.
class WakeAll {
 public:
  using Ticket = std::uint64_t;

  explicit WakeAll(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  Ticket register_interest();
  void notify_all();
  // Until a notification after the ticket was taken, the deadline passes or
  // stop is requested. True when notified.
  bool wait_until(Ticket ticket, base::Clock::MonoTime deadline, std::stop_token stop);

 private:
  std::shared_ptr<base::Clock> clock_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace tervanholt::upload
