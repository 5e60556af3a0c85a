// What the shell offers the end of the program: the termination signals (the
// first one is an event, a further one ends the process at once once that is
// allowed, and is held until then), the wait for the commands still running,
// and the refusal of new ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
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

// When a further signal comes, against the moment a further one may end the
// process at once.
enum class Further {
  AfterAllowed,        // allowed first: ends the process as it arrives
  HeldUntilAllowed,    // before: held, and ends it when allowed
  HeldUntilDeadline,   // before, never allowed: ends it at the deadline
  None,                // allowed, and none comes: the process goes on
};

// Runs in a child process: the first signal reaches wait(); then the further
// one. Says on stderr when it lived through a held signal; exits 0 when
// nothing ended the process.
[[noreturn]] void signal_again(int first, int second, Further when) {
  auto installed = shell::TerminationSignals::install();
  if (!installed) ::_exit(2);
  auto& signals = **installed;
  std::raise(first);
  if (signals.wait() != first) ::_exit(3);
  switch (when) {
    case Further::AfterAllowed:
      signals.allow_immediate_end();
      std::raise(second);
      break;
    case Further::HeldUntilAllowed:
      std::raise(second);
      std::fputs("held\n", stderr);
      signals.allow_immediate_end();
      break;
    case Further::HeldUntilDeadline: {
      base::ManualClock clock;
      std::thread bound([&] { signals.allow_immediate_end_at(clock, clock.now() + 2s); });
      std::raise(second);
      if (!clock.await_waiters(1)) ::_exit(4);
      clock.advance(1999ms);
      // The bound waits again for the rest.
      if (!clock.await_waiters(1)) ::_exit(5);
      std::fputs("held for 1999 ms\n", stderr);
      clock.advance(1ms);
      bound.join();
      break;
    }
    case Further::None:
      signals.allow_immediate_end();
      signals.allow_immediate_end();
      break;
  }
  ::_exit(0);
}

}  // namespace

TEST(TerminationSignalsDeathTest, AFurtherSignalEndsTheProcessOnceThatIsAllowedAndIsHeldUntilThen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Further when;
    std::vector<std::pair<int, int>> signals;
    const char* said;  // on stderr before the end
  };
  const std::vector<std::pair<int, int>> every_pair = {
      {SIGTERM, SIGTERM}, {SIGTERM, SIGHUP}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}, {SIGHUP, SIGHUP},
      {SIGHUP, SIGINT},   {SIGINT, SIGTERM}, {SIGINT, SIGHUP},  {SIGINT, SIGINT}};
  const Case cases[] = {
      {"allowed before it comes", Further::AfterAllowed, every_pair, ""},
      {"held until allowed", Further::HeldUntilAllowed, {{SIGTERM, SIGHUP}, {SIGTERM, SIGINT}}, "held"},
      {"held until the deadline", Further::HeldUntilDeadline, {{SIGTERM, SIGHUP}, {SIGINT, SIGTERM}},
       "held for 1999 ms"},
      {"allowed and none comes", Further::None, {{SIGTERM, 0}}, ""},
  };
  for (const auto& c : cases) {
    for (const auto& [first, second] : c.signals) {
      SCOPED_TRACE(std::string(c.name) + ": " + strsignal(first) + " then " + (second ? strsignal(second) : "none"));
      EXPECT_EXIT(signal_again(first, second, c.when), testing::ExitedWithCode(second ? 128 + second : 0), c.said);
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
