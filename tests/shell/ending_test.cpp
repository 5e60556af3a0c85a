// What the shell offers the end of the program: the termination signals (the
// first one is an event, a second one ends the process at once), the wait for
// the commands still running, and the refusal of new ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "shell/errors.h"
#include "shell/headless.h"
#include "shell/termination_signals.h"
#include "support/eventually.h"

using namespace tervanholt;
using namespace std::chrono_literals;
using shell::Answer;
using shell::HeadlessShell;

namespace {

// The first signal reaches wait(); the process goes on until the second.
[[noreturn]] void signal_twice(int first, int second) {
  auto signals = shell::TerminationSignals::install();
  if (!signals) ::_exit(2);
  std::raise(first);
  if ((*signals)->wait() != first) ::_exit(3);
  std::raise(second);
  ::_exit(0);
}

}  // namespace

TEST(TerminationSignalsDeathTest, TheFirstIsAnEventAndASecondEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signals[] = {SIGTERM, SIGHUP, SIGINT};
  for (int first : signals) {
    for (int second : signals) {
      SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
      EXPECT_EXIT(signal_twice(first, second), testing::ExitedWithCode(128 + second), "");
    }
  }
}

// A command that runs as a task and answers when the test says so, and one
// that answers at once on the main thread.
class Tasks {
 public:
  shell::IpcHandler handler() {
    return [this](shell::Invocation& inv) {
      ++dispatched_;
      if (inv.command == "at-once") {
        inv.resolver.resolve("done");
        return true;
      }
      auto resolver = std::make_shared<shell::Resolver>(std::move(inv.resolver));
      std::lock_guard lock(mutex_);
      waiting_.push_back(resolver);
      return true;
    };
  }
  int dispatched() const { return dispatched_; }
  void answer_all() {
    std::lock_guard lock(mutex_);
    for (auto& r : waiting_) r->resolve("late");
    waiting_.clear();
  }

 private:
  std::atomic<int> dispatched_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<shell::Resolver>> waiting_;
};

TEST(ShellCoreEnding, AwaitRunningLastsUntilTheTasksAnswerOrTheDeadline) {
  Tasks tasks;
  HeadlessShell s(tasks.handler(), shell::Paths::from_env({{"HOME", "/nonexistent-home"}}));
  base::ManualClock clock;
  EXPECT_TRUE(s.core()->await_running(clock, clock.now()));  // nothing ran yet

  ASSERT_EQ(s.call("at-once")->value, "done");
  auto answer = s.invoke("task");
  ASSERT_TRUE(test_support::eventually([&] { return tasks.dispatched() == 2; }));

  // Past its deadline the wait gives up on the task.
  auto gave_up = std::async(std::launch::async, [&] { return s.core()->await_running(clock, clock.now() + 3s); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(3s);
  EXPECT_FALSE(gave_up.get());

  // Within it, the answer ends the wait, and the answer still arrives.
  auto waited = std::async(std::launch::async, [&] { return s.core()->await_running(clock, clock.now() + 3s); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(2s);
  tasks.answer_all();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(answer.get().value, "late");
}

TEST(ShellCoreEnding, RefusedInvocationsAreAnsweredAndNeverRun) {
  Tasks tasks;
  HeadlessShell s(tasks.handler(), shell::Paths::from_env({{"HOME", "/nonexistent-home"}}));
  s.core()->refuse_invocations();
  auto a = s.call("at-once");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Answer::Kind::Err);
  EXPECT_EQ(a->value, shell::ending_error("at-once"));
  EXPECT_EQ(tasks.dispatched(), 0);
  base::ManualClock clock;
  EXPECT_TRUE(s.core()->await_running(clock, clock.now()));
}
