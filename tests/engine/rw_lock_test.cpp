/*
 * Checks that the lock lets readers share, keeps writers alone and puts a waiting writer ahead of
 * readers who come later. The first two tests hold a shared lock, start a writer and wait until
 * the lock reports it as queued; only then is the order fixed and worth checking. The shared lock
 * has to be released before the writer is joined, or the join would never return. The last test
 * runs readers and writers against each other in bulk.
 */
#include "support/eventually.h"
#include "audio/rw_lock.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using tervanholt::audio::RwLock;

namespace {

using tervanholt::test_support::eventually;

}  // namespace

TEST(RwLock, TryReadIsRefusedWhileAWriterWaits) {
  RwLock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());  // readers share while nobody waits to write
  lock.unlock_shared();

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock w(lock);
    writer_in = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.writer_waiting(); }));
  EXPECT_FALSE(lock.try_lock_shared());
  // Refused because of the reader still inside, not because of the queue.
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(writer_in.load());

  lock.unlock_shared();  // the last reader leaves: the writer goes first
  writer.join();
  EXPECT_TRUE(writer_in.load());
  // Once the writer has left, nothing of its wait remains and readers are let in again.
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(RwLock, WaitingWriterGoesBeforeLaterReaders) {
  RwLock lock;
  lock.lock_shared();
  std::atomic<int> order{0};
  int writer_turn = -1, reader_turn = -1;
  std::thread writer([&] {
    std::unique_lock w(lock);
    // The number is drawn while the lock is held, so it records the order of entry.
    writer_turn = order++;
  });
  ASSERT_TRUE(eventually([&] { return lock.writer_waiting(); }));
  std::thread reader([&] {
    std::shared_lock r(lock);
    reader_turn = order++;
  });
  // Whether the reader has queued by now makes no difference: the writer was there first and draws
  // 0 either way.
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_turn, 0);
  EXPECT_EQ(reader_turn, 1);
}

TEST(RwLock, WritersExcludeEveryoneReadersShare) {
  RwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> max_readers{0};
  std::atomic<bool> violation{false};
  // A plain integer on purpose: two writers inside at once could lose an increment, and the total
  // would fall short of 4 x 2000 = 8000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock w(lock);
        // Readers count themselves only while inside, so anything but 0 here means one shares the
        // lock with a writer.
        if (readers.load() != 0) violation = true;
        ++counter;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock r(lock);
        const int now = ++readers;
        int seen = max_readers.load();
        while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
        }
        (void)counter;  // read under the shared lock
        --readers;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(violation.load());
  EXPECT_EQ(counter, 8000);
}
