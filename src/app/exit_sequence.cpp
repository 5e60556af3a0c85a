/*
 * Runs the shutdown steps once, however many threads ask for the end. wind_down takes phase_ from
 * Running through WindingDown to WoundDown, claim_end picks the one thread that goes on to finish,
 * and the others wait on changed_ for the state they need. mutex_ guards phase_, end_claimed_ and
 * ended_, and is released while the steps run.
 */
#include "app/exit_sequence.h"

#include <utility>

#include "base/log.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib"); }

}  // namespace

ExitSequence::ExitSequence(ExitSteps steps, std::shared_ptr<base::Clock> clock)
    : steps_(std::move(steps)), clock_(std::move(clock)) {}

void ExitSequence::wind_down() {
  {
    std::unique_lock lock(mutex_);
    if (phase_ != Phase::Running) {
      // The steps are bounded: the first caller is done within them.
      changed_.wait(lock, [&] { return phase_ == Phase::WoundDown; });
      return;
    }
    phase_ = Phase::WindingDown;
  }
  steps_.keep_recording();
  steps_.cancel_work();
  if (!steps_.await_commands(clock_->now() + COMMAND_GRACE))
    log().warn("ending with commands still running after {} s", COMMAND_GRACE.count());
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::WoundDown;
  }
  changed_.notify_all();
}

bool ExitSequence::claim_end() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // exchange gives the old value: false for the first caller, who gets true, and true for later
    // ones.
    first = !std::exchange(end_claimed_, true);
  }
  changed_.notify_all();
  return first;
}

void ExitSequence::end(shell::ExitRequest request) {
  wind_down();
  if (claim_end()) finish(request);
  else await_ended();
}

void ExitSequence::end_unless_claimed(base::Clock::MonoTime deadline, shell::ExitRequest request) {
  {
    std::unique_lock lock(mutex_);
    if (clock_->wait_until(lock, changed_, deadline, {}, [&] { return end_claimed_; })) {
      // await_ended locks the same non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      await_ended();
      return;
    }
  }
  log().warn("the main thread did not end the program in time; ending it here");
  end(request);
}

void ExitSequence::finish(shell::ExitRequest request) {
  steps_.flush();
  steps_.end_process(request);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

void ExitSequence::await_ended() {
  // Only a test's end_process returns; in the program the process ends first.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
}

}  // namespace tervanholt::app
