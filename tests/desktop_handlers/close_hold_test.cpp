// The close of the main window is held while a recording is live, on an
// engine with scripted captures driven through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "app/window_events.h"
#include "audio/capture_errors.h"
#include "base/clock.h"
#include "commands/recording_engine.h"
#include "recording_commands/fakes.h"
#include "shell/headless.h"
#include "support/process.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
namespace app = tervanholt::app;
namespace commands = tervanholt::commands;
namespace shell = tervanholt::shell;

namespace {

// Each test gets an engine cell built on fake captures, disk space and clock, and a headless shell
// whose commands run through the default handlers. The engine is registered outside the fixture,
// so SetUp installs it before any command runs and TearDown takes it out again. A test changes the
// recording state by command, asks for a close, then compares the answer with the closed windows
// and the "menu-action" events.
class CloseHold : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineDeps deps{clock,
                    captures,
                    std::make_shared<PlentyOfSpace>(),
                    std::make_shared<NoInhibitor>(),
                    std::make_shared<FixedOsRelease>(),
                    fs::path(home.path()) / "recordings"};
    cell = EngineCell::create(std::move(deps));
    commands::recording::set_recording_engine({cell, captures});
    CAPTURE_ERRORS().clear();
    auto dispatcher = std::make_shared<const app::Dispatcher>(commands::default_handlers());
    shell_ = std::make_unique<shell::HeadlessShell>(app::ipc_handler(dispatcher),
                                                    shell::Paths::from_env({{"HOME", home.path()}}));
    // Routes close requests to the handler under test. The menu tests set no such handler on their
    // shell.
    shell_->core()->set_window_event_handler(app::on_main_window_event);
  }

  // The order matters: the shell and the registration go first, so that the cell's other owners
  // can let go. A use count of one means that only the fixture's own pointer is left.
  void TearDown() override {
    shell_.reset();
    commands::recording::set_recording_engine({});
    eventually([&] { return cell.use_count() == 1; });
    // Taking the lock once waits out a holder that is still inside it. The lock is released when
    // TearDown returns, before the members are destroyed.
    std::unique_lock settle(cell->lock());
  }

  // A failed command is reported without ending the test, and a missing answer comes back as null
  // JSON.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto a = shell_->call(command, std::move(args));
    EXPECT_TRUE(a && a->kind == shell::Answer::Kind::Ok) << command << ": " << (a ? a->value.dump() : "no answer");
    return a ? a->value : Json();
  }

  std::vector<std::string> close_window_events() {
    // The empty task lets events already queued for the main thread arrive before the list is
    // read.
    shell_->run_on_main([] {});
    std::vector<std::string> out;
    // The shell keeps its events for its whole life, so the result is a running list and not what
    // is new since the last call.
    for (const auto& e : shell_->events())
      if (e.name == "menu-action") out.push_back(e.payload.get<std::string>());
    return out;
  }

  void open_sign_in_window() {
    shell::WindowSpec spec;
    spec.label = "oauth";
    // ASSERT_TRUE returns from the lambda only, so the test would go on after a failure here.
    shell_->run_on_main([&] { ASSERT_TRUE(shell_->core()->create_window(spec)); });
  }

  tervanholt::test_support::TempHome home;
  std::shared_ptr<tervanholt::base::ManualClock> clock = std::make_shared<tervanholt::base::ManualClock>();
  std::shared_ptr<FakeCaptures> captures = std::make_shared<FakeCaptures>();
  std::shared_ptr<EngineCell> cell;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

}  // namespace

TEST_F(CloseHold, WhileIdleTheMainWindowClosesWithoutAnEvent) {
  EXPECT_TRUE(shell_->request_close("main"));
  EXPECT_EQ(shell_->closed_windows(), std::vector<std::string>{"main"});
  EXPECT_TRUE(close_window_events().empty());
}

TEST_F(CloseHold, ARecordingOrPauseHoldsTheCloseAndAsksTheFrontEnd) {
  ok("start_recording", Json{{"sources", {"microphone"}}, {"projectId", nullptr}});
  EXPECT_FALSE(shell_->request_close("main"));
  EXPECT_EQ(close_window_events(), std::vector<std::string>{"close-window"});
  ok("pause_recording");
  EXPECT_FALSE(shell_->request_close("main"));
  // Two entries, one from the close during the recording and one from the close during the pause.
  EXPECT_EQ(close_window_events(), (std::vector<std::string>{"close-window", "close-window"}));
  EXPECT_TRUE(shell_->closed_windows().empty());
  ok("cancel_recording");
  EXPECT_TRUE(shell_->request_close("main"));
  // Still two: the close that went through after the cancel added no event.
  EXPECT_EQ(close_window_events().size(), 2u);
}

TEST_F(CloseHold, ClosingTheMainWindowFromThePageKeepsTheRecordingAndIsNotHeld) {
  ok("start_recording", Json{{"sources", {"microphone"}}, {"projectId", nullptr}});
  ok("close_main_window");
  // Polled, because the window may go only after the command has been answered.
  EXPECT_TRUE(eventually([&] { return shell_->closed_windows() == std::vector<std::string>{"main"}; }));
  EXPECT_EQ(ok("get_status"), "idle");
  EXPECT_TRUE(close_window_events().empty());
}

TEST_F(CloseHold, AnEngineHeldByAnotherThreadStillAnswersAtOnce) {
  // "holding" tells the test that the lock is taken, and "release" lets the holder go. Without the
  // first wait the close could run before the lock was taken, find an idle engine and go through.
  std::promise<void> holding, release;
  std::thread holder([&] {
    std::unique_lock lock(cell->lock());
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  // The engine is idle, but a command holds it: the close is held, and the
  // main thread never waits for the lock.
  auto closed = std::async(std::launch::async, [&] { return shell_->request_close("main"); });
  // The time limit turns a blocked close into a failed check instead of a hang. The async launch
  // policy matters too: a deferred task would never report ready here.
  const bool answered = closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The holder is released and joined before the fatal check. Returning with a joinable thread
  // would terminate the program, and the future's destructor waits for a close that may itself be
  // waiting for the lock.
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered) << "the close request waited for the engine's lock";
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(close_window_events(), std::vector<std::string>{"close-window"});
}

// The hold depends on which window is closing, not on the recording alone: the same request for
// "main" would be refused here.
TEST_F(CloseHold, TheSignInWindowClosesSilentlyDuringARecording) {
  open_sign_in_window();
  ok("start_recording", Json{{"sources", {"microphone"}}, {"projectId", nullptr}});
  EXPECT_TRUE(shell_->request_close("oauth"));
  EXPECT_EQ(shell_->closed_windows(), std::vector<std::string>{"oauth"});
  EXPECT_TRUE(close_window_events().empty());
  ok("cancel_recording");
}
