/*
 * Carries cancel requests between threads. CancelSignal changes pending_ and its eventfd together
 * under one mutex, so a condition-variable waiter and a poller learn of the same notification. The
 * process-wide slot and flags are created on first use, and cancel_for_exit closes private mode
 * before it cancels through them.
 */
#include "transcribe/cancel.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace tervanholt::transcribe {

CancelSignal::CancelSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    // Two notifies in a row write once: the second finds pending_ already true, and a single
    // try_consume takes both.
    if (!pending_ && event_) {
      const std::uint64_t one = 1;
      (void)::write(event_.get(), &one, sizeof one);
    }
    pending_ = true;
  }
  cv_.notify_all();
}

// Under mutex_, with a notification just consumed.
void CancelSignal::clear_event() {
  if (!event_) return;
  // One read resets the eventfd's counter to zero, so poll stops reporting it.
  std::uint64_t count = 0;
  (void)::read(event_.get(), &count, sizeof count);
}

bool CancelSignal::try_consume() {
  std::lock_guard lock(mutex_);
  const bool was = pending_;
  pending_ = false;
  if (was) clear_event();
  return was;
}

bool CancelSignal::wait_until(base::Clock& clock, base::Clock::MonoTime deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool got = clock.wait_until(lock, cv_, deadline, stop, [&] { return pending_; });
  if (got) {
    pending_ = false;
    clear_event();
  }
  return got;
}

TranscribeCancelSlot& TRANSCRIBE_CANCEL() {
  // Never deleted, so threads still running during static destruction can use it; the flags below
  // do the same.
  static auto* slot = new TranscribeCancelSlot;
  return *slot;
}

std::atomic<bool>& DOWNLOAD_CANCEL() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::atomic<bool>& DOWNLOADING() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::atomic<bool>& TRANSCRIBING() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::atomic<bool>& PRIVATE_MODE_CLOSED() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::atomic<std::int64_t>& DOWNLOAD_STALL_LIMIT_MS() {
  static auto* limit = new std::atomic<std::int64_t>(0);
  return *limit;
}

void cancel_for_exit() {
  // Closed first: a slot taken after this sees it (TranscribeSlot under the
  // slot's mutex, DownloadSlot after clearing DOWNLOAD_CANCEL).
  PRIVATE_MODE_CLOSED().store(true);
  {
    auto& slot = TRANSCRIBE_CANCEL();
    std::lock_guard lock(slot.mutex);
    // The slot's mutex keeps signal from being replaced between the check and the call.
    if (slot.signal) slot.signal->notify();
  }
  DOWNLOAD_CANCEL().store(true);
}

}  // namespace tervanholt::transcribe
