/*
 * Each notifier changes its state under the mutex and signals after releasing it; the waiters test
 * that state as their predicate, so a notification given before the wait still counts.
 */
#include "upload/queue_signals.h"

namespace tervanholt::upload {

void WakeOne::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool WakeOne::wait_until(base::Clock::MonoTime deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool woken = clock_->wait_until(lock, cv_, deadline, stop, [this] { return permit_; });
  permit_ = false;
  return woken;
}

WakeAll::Ticket WakeAll::register_interest() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WakeAll::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

bool WakeAll::wait_until(Ticket ticket, base::Clock::MonoTime deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // With ticket 4, one notify_all makes the generation 5 and the wait ends.
  return clock_->wait_until(lock, cv_, deadline, stop, [this, ticket] { return generation_ != ticket; });
}

}  // namespace tervanholt::upload
