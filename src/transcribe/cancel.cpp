#include "transcribe/cancel.h"

namespace tervanholt::transcribe {

void CancelSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool CancelSignal::try_consume() {
  std::lock_guard lock(mutex_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

bool CancelSignal::wait_until(base::Clock& clock, base::Clock::MonoTime deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool got = clock.wait_until(lock, cv_, deadline, stop, [&] { return pending_; });
  if (got) pending_ = false;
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
