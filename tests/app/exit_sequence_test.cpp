// The exit sequence in virtual time, with steps that record what happens: the
// order of the steps, the grace for the commands still running, one end
// whoever asks for it, and the end a signal's thread takes over when the main
// thread does not.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/exit_sequence.h"
#include "support/eventually.h"

using namespace tervanholt;
using namespace std::chrono_literals;

namespace {

class Recorder {
 public:
  explicit Recorder(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}

  app::ExitSteps steps() {
    app::ExitSteps s;
    s.keep_recording = [this] { note("keep"); };
    s.cancel_work = [this] { note("cancel"); };
    s.await_commands = [this](base::Clock::MonoTime deadline) {
      note("await " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline - clock_->now()).count()) + "s");
      // A command that never answers: the wait lasts until the deadline.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      return clock_->wait_until(lock, cv, deadline, {}, [] { return false; });
    };
    s.flush = [this] { note("flush"); };
    s.end_process = [this](shell::ExitRequest r) {
      note("end " + std::to_string(r.code) + (r.restart ? " restart" : ""));
      std::lock_guard lock(mutex_);
      ended_by_.push_back(std::this_thread::get_id());
    };
    return s;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::thread::id> ended_by() const {
    std::lock_guard lock(mutex_);
    return ended_by_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  std::shared_ptr<base::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::thread::id> ended_by_;
};

}  // namespace

TEST(ExitSequence, RunsEachStepOnceInOrderWhoeverAsks) {
  auto clock = std::make_shared<base::ManualClock>();
  Recorder rec(clock);
  app::ExitSequence sequence(rec.steps(), clock);
  // A signal's thread and the main thread (the loop has ended) at once.
  auto signal_side = std::async(std::launch::async, [&] { sequence.wind_down(); });
  ASSERT_TRUE(clock->await_waiters(1));  // in the grace
  auto main_side = std::async(std::launch::async, [&] { sequence.end({0, true}); });
  EXPECT_EQ(main_side.wait_for(100ms), std::future_status::timeout) << "ended within the grace";
  clock->advance(app::COMMAND_GRACE);
  signal_side.get();
  main_side.get();
  sequence.end({7, false});  // a late caller waits for the one end, and adds none
  EXPECT_EQ(rec.log(), (std::vector<std::string>{"keep", "cancel", "await 3s", "flush", "end 0 restart"}));
}

TEST(ExitSequence, ASignalsThreadEndsTheProgramWhenTheMainThreadDoesNot) {
  struct Case {
    const char* name;
    bool main_thread_ends;
  } cases[] = {{"the main thread takes over", true}, {"the main thread is stuck", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::ManualClock>();
    Recorder rec(clock);
    auto steps = rec.steps();
    steps.await_commands = [](base::Clock::MonoTime) { return true; };
    app::ExitSequence sequence(steps, clock);
    sequence.wind_down();
    auto signal_thread = std::async(std::launch::async, [&] {
      sequence.end_unless_claimed(clock->now() + 1s, {0, false});
      return std::this_thread::get_id();
    });
    ASSERT_TRUE(clock->await_waiters(1));
    std::thread::id main_id;
    if (c.main_thread_ends) {
      std::thread main([&] { sequence.end({0, false}); });
      main_id = main.get_id();
      main.join();
    } else {
      clock->advance(1s);
    }
    const auto signal_id = signal_thread.get();
    ASSERT_EQ(rec.ended_by().size(), 1u);
    EXPECT_EQ(rec.ended_by()[0], c.main_thread_ends ? main_id : signal_id);
  }
}
