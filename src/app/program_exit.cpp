#include "app/program_exit.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "app/logging.h"
#include "app/restart.h"
#include "app/setup_queue.h"
#include "audio/live_recording.h"
#include "base/log.h"
#include "reporting/error_reporting.h"
#include "transcribe/cancel.h"
#include "upload/queue.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib"); }

constexpr const char* EXIT_REASON = "app exit";

}  // namespace

ProgramExit::ProgramExit(char** argv) : argv_(argv), clock_(base::system_clock()), sequence_(steps(), clock_) {}

std::shared_ptr<ProgramExit> ProgramExit::start(char** argv) {
  auto self = std::make_shared<ProgramExit>(argv);
  auto signals = shell::TerminationSignals::install();
  if (!signals) {
    log().error("termination signals are not handled: {}", signals.error());
    return self;
  }
  self->signals_ = std::move(*signals);
  try {
    std::thread([self] { self->watch_signals(); }).detach();
  } catch (const std::exception& e) {
    // Without the watcher a signal would only be written into the pipe.
    log().error("termination signals are not handled: {}", e.what());
    self->signals_.reset();
  }
  return self;
}

ExitSteps ProgramExit::steps() {
  ExitSteps s;
  s.keep_recording = [this] {
    // Once nothing is being written any more, the rest of the end may be cut
    // short by whoever signals again; while a slow disk still takes the
    // recording, KEEP_LIMIT decides.
    if (audio::keep_live_recording_now(EXIT_REASON) && signals_) signals_->allow_immediate_end();
  };
  s.cancel_work = [this] {
    transcribe::cancel_for_exit();
    if (auto c = core()) {
      c->refuse_invocations();
      // A queue still waiting for its database opens no more; one it opened
      // meanwhile is registered by now and ends below.
      if (auto opening = c->state().get<QueueOpening>()) opening->stop();
      if (auto queue = c->state().get<upload::QueueManager>()) queue->shutdown();
    }
  };
  s.await_commands = [this](base::Clock::MonoTime deadline) {
    auto c = core();
    return !c || c->await_running(*clock_, deadline);
  };
  s.flush = [] {
    // Reports raised while ending (an unrecoverable recording) still go out.
    flush_error_reports();
    flush_logs();
  };
  s.end_process = [this](shell::ExitRequest request) {
    if (request.restart) exec_self(argv_);
    // Threads of detached tasks may still run: end without static destructors.
    ::_exit(request.code);
  };
  return s;
}

void ProgramExit::watch_signals() {
  const int signo = signals_->wait();
  if (signo == 0) return;
  log().info("ending on signal {}", signo);
  try {
    std::thread([self = shared_from_this(), deadline = clock_->now() + KEEP_LIMIT] {
      self->signals_->allow_immediate_end_at(*self->clock_, deadline);
    }).detach();
  } catch (const std::exception& e) {
    // A further signal then waits for the keeping, which is bounded too.
    log().error("no limit on keeping the recording: {}", e.what());
  }
  sequence_.wind_down();
  auto c = core();
  if (!c) {
    sequence_.end({0, false});
    return;
  }
  // The main loop delivers the answers posted so far, then ends; the main
  // thread then ends the program.
  c->exit(0);
  sequence_.end_unless_claimed(clock_->now() + HANDOVER_LIMIT, {0, false});
}

void ProgramExit::attach(std::shared_ptr<shell::ShellCore> core) {
  std::lock_guard lock(mutex_);
  core_ = std::move(core);
}

std::shared_ptr<shell::ShellCore> ProgramExit::core() const {
  std::lock_guard lock(mutex_);
  return core_;
}

void ProgramExit::input_ended(const std::shared_ptr<shell::ShellCore>& core) {
  transcribe::DOWNLOAD_STALL_LIMIT_MS().store(std::chrono::milliseconds(COMMAND_GRACE).count());
  try {
    // In the order of the recording commands: a stop sent before the end of
    // input still writes its file.
    core->runtime().spawn_in_order([] { audio::preserve_live_recording(EXIT_REASON); });
  } catch (const std::exception& e) {
    // The exit sequence keeps it once every answer is out.
    log().error("the live recording is not kept at the end of input: {}", e.what());
  }
}

void ProgramExit::end(int code) {
  const auto asked = core() ? core()->exit_request() : std::nullopt;
  sequence_.end({code, asked && asked->restart});
  ::_exit(code);
}

}  // namespace tervanholt::app
