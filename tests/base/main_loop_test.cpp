/*
 * Posts work to a PlainMainLoop from a second thread and checks that run() executes it in posting
 * order on the thread that called run().
 */
#include "base/main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tervanholt::base::PlainMainLoop;

TEST(PlainMainLoop, RunsPostedWorkInOrderOnTheRunningThread) {
  PlainMainLoop loop;
  std::vector<int> seen;
  bool on_main = false;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) loop.post([&, i] { seen.push_back(i); });
    loop.post([&] { on_main = loop.is_main_thread(); });
    // This may happen before run() starts, and the earlier posts must still be executed.
    loop.quit();
  });
  loop.run();
  poster.join();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(on_main);
}
