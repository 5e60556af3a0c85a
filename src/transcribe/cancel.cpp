#include "transcribe/cancel.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace tervanholt::transcribe {

CancelSignal::CancelSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::notify() {
  {
    std::lock_guard lock(mutex_);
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

}  // namespace tervanholt::transcribe
