// The runtime's ordered queue, and the termination signals of the front.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/runtime.h"
#include "shell/termination_signals.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using tervanholt::test_support::eventually;

TEST(OrderedQueue, RunsItsTasksOneAtATimeInTheOrderGivenWhileOtherTasksRunBeside) {
  tervanholt::shell::ThreadRuntime runtime;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The first task holds the queue until released; the rest pile up behind it.
  runtime.spawn_in_order([gate] { gate.wait(); });
  for (int i = 0; i < 200; ++i) {
    runtime.spawn_in_order([&, i] {
      const int now = ++running;
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --running;
      ++done;
    });
  }
  // A plain task does not wait behind the queue.
  std::atomic<bool> beside{false};
  runtime.spawn([&] { beside = true; });
  EXPECT_TRUE(eventually([&] { return beside.load(); }));
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 200; }));
  EXPECT_EQ(most.load(), 1);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
}

TEST(OrderedQueue, ATaskThatThrowsDoesNotStopTheQueue) {
  tervanholt::shell::ThreadRuntime runtime;
  std::atomic<bool> after{false};
  runtime.spawn_in_order([] { throw std::runtime_error("boom"); });
  runtime.spawn_in_order([&] { after = true; });
  EXPECT_TRUE(eventually([&] { return after.load(); }));
}

TEST(TerminationSignals, EachOfTheThreeIsCaughtAndWaitEndsOnCancelToo) {
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signo);
    // Each as the first signal (a second one would end the process).
    auto signals = tervanholt::shell::TerminationSignals::install();
    ASSERT_TRUE(signals) << signals.error();
    // Sent before anyone waits: not missed.
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    EXPECT_EQ((*signals)->wait(), signo);
  }
  auto signals = tervanholt::shell::TerminationSignals::install();
  ASSERT_TRUE(signals) << signals.error();
  auto waiter = std::async(std::launch::async, [&] { return (*signals)->wait(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  (*signals)->cancel();
  EXPECT_EQ(waiter.get(), 0);
  // Removed again: the default actions are back.
  signals->reset();
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}
