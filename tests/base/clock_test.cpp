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
