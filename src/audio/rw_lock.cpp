/*
 * Guards shared and exclusive access with one mutex over the reader count, the count of queued
 * writers and the writer flag. Blocking calls wait on one condition variable per side, and the
 * unlock calls wake those who may now proceed.
 */
#include "audio/rw_lock.h"

namespace tervanholt::audio {

void RwLock::lock() {
  std::unique_lock l(mutex_);
  // Counted before waiting, since this count is what holds new readers back.
  ++writers_waiting_;
  writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool RwLock::try_lock() {
  std::lock_guard l(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void RwLock::unlock() {
  {
    std::lock_guard l(mutex_);
    writer_ = false;
  }
  writers_cv_.notify_one();
  // Readers woken while a writer is still queued fail their condition and sleep again.
  readers_cv_.notify_all();
}

void RwLock::lock_shared() {
  std::unique_lock l(mutex_);
  readers_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool RwLock::try_lock_shared() {
  std::lock_guard l(mutex_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

void RwLock::unlock_shared() {
  bool wake_writer = false;
  {
    std::lock_guard l(mutex_);
    --readers_;
    wake_writer = readers_ == 0 && writers_waiting_ != 0;
  }
  if (wake_writer) writers_cv_.notify_one();
}

bool RwLock::writer_waiting() const {
  std::lock_guard l(mutex_);
  return writers_waiting_ != 0;
}

}  // namespace tervanholt::audio
