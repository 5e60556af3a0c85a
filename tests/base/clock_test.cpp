#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using tervanholt::base::ManualClock;

TEST(ManualClock, SleeperWakesAtItsDeadlineAndNotBefore) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, StopEndsAWaitEarly) {
  ManualClock clock;
  std::stop_source stop;
  bool result = true;
  std::thread t([&] { result = clock.sleep_for(1h, stop.get_token()); });
  ASSERT_TRUE(clock.await_waiters(1));
  stop.request_stop();
  t.join();
  EXPECT_FALSE(result);
}

TEST(ManualClock, PredicateWinsOverDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  bool flag = false;
  bool got = false;
  std::thread t([&] {
    std::unique_lock lock(m);
    got = clock.wait_until(lock, cv, clock.now() + 5s, {}, [&] { return flag; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_TRUE(got);
}

TEST(ManualClock, WallClockMovesWithAdvance) {
  ManualClock clock;
  const auto t0 = clock.utc_now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.utc_now() - t0, 1500ms);
}

// A sleeper that advance() has woken no longer counts as waiting, even before
// its thread has run again: a test stepping time one sleep at a time must
// never step twice into one sleep (that lost the last wake-up of a polling loop).
TEST(ManualClock, AWokenSleeperIsNotCountedAsWaiting) {
  ManualClock clock;
  constexpr int kSteps = 500;
  std::stop_source stop;
  std::atomic<int> sleeps{0};
  std::thread t([&] {
    while (sleeps < kSteps && clock.sleep_for(100ms, stop.get_token())) ++sleeps;
  });
  int steps = 0;
  for (; steps < kSteps; ++steps) {
    if (!clock.await_waiters(1)) break;
    clock.advance(100ms);
  }
  // The last wake-up ends the sleeper's loop; the stop only frees it when a
  // step was lost.
  for (int i = 0; i < 1000 && sleeps < kSteps; ++i) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  t.join();
  EXPECT_EQ(steps, kSteps);
  EXPECT_EQ(sleeps, kSteps);
}
