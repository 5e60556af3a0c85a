#pragma once
// A writer-preferring reader-writer lock: once a writer waits, new readers
// (including try_lock_shared) are held back until it has had its turn, so a
// stream of readers cannot starve a command that needs the lock exclusively,
// and a "try to read" answers refused while a writer is queued.
// Meets Lockable and SharedLockable (std::unique_lock, std::shared_lock).
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tervanholt::audio {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  // Refused while a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

  // Whether a writer is currently waiting (for tests and diagnostics).
  bool writer_waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace tervanholt::audio
