// The recording commands through the dispatcher and the in-process headless
// shell, on an engine with scripted captures and a virtual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/dispatcher.h"
#include "audio/capture_errors.h"
#include "base/clock.h"
#include "commands/recording_engine.h"
#include "fakes.h"
#include "shell/headless.h"
#include "support/process.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
using tervanholt::shell::Answer;
namespace commands = tervanholt::commands;
namespace shell = tervanholt::shell;

namespace {

// Sends the recording commands as named JSON calls through the headless shell and the dispatcher,
// then compares the answers with the engine's state and the files in the recordings folder. Each
// test gets its own temporary home, manual clock, scripted captures and engine cell; SetUp hands
// the cell to the command handlers and TearDown takes it away again. Audio enters a take when a
// test delivers it to the captures and advances the clock for a drain pass, which makes durations
// exact. Several tests hold a lock of the engine themselves, to see which commands still answer
// while a long one runs.
class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own pointers to the clock and the captures, so a test can steer them
    // while the engine uses them.
    EngineDeps deps{clock,
                    captures,
                    std::make_shared<PlentyOfSpace>(),
                    std::make_shared<NoInhibitor>(),
                    std::make_shared<FixedOsRelease>(),
                    folder()};
    cell = EngineCell::create(std::move(deps));
    // The handlers reach the engine through this setting, so it is in place before there is a
    // shell to deliver a command.
    commands::recording::set_recording_engine({cell, captures});
    // Capture errors live outside the fixture. One left by an earlier test would make
    // get_capture_error answer something other than null.
    CAPTURE_ERRORS().clear();
    auto dispatcher = std::make_shared<const tervanholt::app::Dispatcher>(commands::default_handlers());
    shell_ = std::make_unique<shell::HeadlessShell>(tervanholt::app::ipc_handler(dispatcher),
                                                    shell::Paths::from_env({{"HOME", home.path()}}));
  }

  void TearDown() override {
    // The shell goes first, so no new command can be sent through it while the engine is being
    // taken away.
    shell_.reset();
    // Drops the handlers' reference to the cell. Without this the use count below could not fall
    // to 1, the fixture's own pointer.
    commands::recording::set_recording_engine({});
    // Let a device-change restart thread let go of the cell before the fakes go.
    eventually([&] { return cell.use_count() == 1; });
    // The wait above can run out without failing the test; taking the lock exclusively still waits
    // for a thread that is inside the cell.
    std::unique_lock settle(cell->lock());
  }

  fs::path folder() const { return fs::path(home.path()) / "recordings"; }

  // An unanswered call fails the test but still returns an error answer, so callers never
  // dereference an empty result.
  Answer call(const std::string& command, Json args = Json::object()) {
    auto a = shell_->call(command, std::move(args));
    EXPECT_TRUE(a) << command << " was not answered";
    return a ? *a : Answer::err("no answer");
  }
  // The check is not fatal: on an error answer the error's value is returned. Callers that index
  // the result as an object assert is_object() first where a failure would be confusing.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto a = call(command, std::move(args));
    EXPECT_EQ(a.kind, Answer::Kind::Ok) << command << ": " << a.value.dump();
    return a.value;
  }

  // Does not take the cell's lock. The state behind it is guarded by its own state_lock, which
  // readers take separately.
  EngineCore& core() { return *cell->engine().core(); }
  // Returns a copy, so the lock is released before the caller compares the id or sends another
  // command.
  std::optional<std::string> live_project_id() {
    std::shared_lock lock(core().state_lock);
    return core().state.project_id;
  }

  // One drain pass in virtual time (the drain thread must be asleep first so
  // that its deadline was taken before the clock moves).
  void pass() {
    ASSERT_TRUE(clock->await_waiters(1));
    // Read before the clock moves; read afterwards, the count could already include the new pass
    // and the wait would never see it rise.
    const auto before = core().drain_passes.load();
    clock->advance(20ms);
    // Waits for the pass to finish and for the thread to sleep again, so that the next pass can
    // start from the same position.
    ASSERT_TRUE(eventually([&] { return core().drain_passes.load() > before && clock->waiters() >= 1; }));
  }
  // About `ms` of stereo audio from the microphone, drained into the pending buffer.
  void record_microphone(int ms) {
    // One round per 20 ms: 1000 gives 50 rounds, and a remainder below 20 ms is dropped.
    for (int i = 0; i < ms / 20; ++i) {
      // 960 frames of two channels are 1920 samples, which is 20 ms at 48 kHz and so matches the
      // clock step of one pass.
      captures->deliver(true, std::vector<float>(2 * 960, 0.05f));
      pass();
    }
  }

  // Members are destroyed in reverse order: the shell and the cell go before the captures and the
  // clock the engine works with, and the temporary home goes last.
  tervanholt::test_support::TempHome home;
  std::shared_ptr<tervanholt::base::ManualClock> clock = std::make_shared<tervanholt::base::ManualClock>();
  std::shared_ptr<FakeCaptures> captures = std::make_shared<FakeCaptures>();
  std::shared_ptr<EngineCell> cell;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(RecordingCommands, WhileIdleEveryCommandAnswersWithoutChangingAnything) {
  struct Case {
    std::string command;
    Json args;
    Answer::Kind kind;
    Json value;
  };
  // All cases run on one engine in this order, so each also shows that the commands before it left
  // the engine idle.
  const std::vector<Case> cases = {
      {"get_status", Json::object(), Answer::Kind::Ok, "idle"},
      {"stop_recording", Json::object(), Answer::Kind::Err, "Recording not active"},
      {"pause_recording", Json::object(), Answer::Kind::Err, "Recording not active"},
      {"resume_recording", Json::object(), Answer::Kind::Err, "Recording not active"},
      // Cancelling never fails, whatever the state.
      {"cancel_recording", Json::object(), Answer::Kind::Ok, nullptr},
      {"save_chunk", Json::object(), Answer::Kind::Ok, nullptr},
      {"stop_recording_for_recovery", Json::object(), Answer::Kind::Ok, false},
      {"restart_microphone_capture", Json::object(), Answer::Kind::Ok, nullptr},
      {"get_recovery_info", Json::object(), Answer::Kind::Ok, nullptr},
      {"get_recovery_info", Json{{"projectId", nullptr}}, Answer::Kind::Ok, nullptr},
      {"get_recovery_info", Json{{"projectId", "p1"}}, Answer::Kind::Ok, nullptr},
      {"get_system_audio_capturing", Json::object(), Answer::Kind::Ok, false},
      {"get_audio_level", Json::object(), Answer::Kind::Ok, Json{{"level", 0.0}, {"peak", 0.0}, {"isClipping", false}}},
      {"recover_session", Json{{"sessionId", "nothing-here"}}, Answer::Kind::Err,
       "Unknown error: No recovery data found"},
      {"dismiss_recovery", Json{{"sessionId", "nothing-here"}}, Answer::Kind::Ok, nullptr},
      {"get_capture_error", Json::object(), Answer::Kind::Ok, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.value, c.value);
  }
  EXPECT_EQ(ok("get_status"), "idle");
  // An empty prefix matches every name, so this means no file of any kind was written.
  EXPECT_TRUE(names_starting(folder(), "").empty());
  // The records the getters answer have their wire form.
  EXPECT_EQ(ok("get_progress")["duration"], 0);
  EXPECT_TRUE(ok("get_capabilities").is_object());
  EXPECT_TRUE(ok("get_platform_info").is_object());
}

TEST_F(RecordingCommands, CheckPermissionsMapsTheBridgeCodeAndNeverAsks) {
  struct Case {
    bool available;
    int code;
    PermissionStatus microphone;
    const char* microphone_word;
    const char* system_word;
  };
  // The system audio word follows the bridge alone: 2 is granted, 1 denied, 0 unavailable, and
  // other codes such as 7 or -1 read as prompt. Without a bridge it is unavailable whatever the
  // code, as the last row shows with 2.
  const std::vector<Case> cases = {
      {true, 2, PermissionStatus::Granted, "granted", "granted"},
      {true, 1, PermissionStatus::Denied, "denied", "denied"},
      {true, 0, PermissionStatus::Prompt, "prompt", "unavailable"},
      {true, 7, PermissionStatus::Granted, "granted", "prompt"},
      {true, -1, PermissionStatus::Granted, "granted", "prompt"},
      {false, 2, PermissionStatus::Granted, "granted", "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.available) + " " + std::to_string(c.code));
    captures->bridge_available = c.available;
    captures->bridge_code = c.code;
    captures->microphone_status = c.microphone;
    EXPECT_EQ(ok("check_permissions"), (Json{{"microphone", c.microphone_word}, {"system_audio", c.system_word}}));
  }
  // The fake counts permission requests, so zero after all the cases means that checking never
  // turned into asking.
  EXPECT_EQ(captures->requests.load(), 0);
}

TEST_F(RecordingCommands, WithoutASoundServerPermissionsAndCapabilitiesSaySo) {
  // This text has to reappear in the first limitation below, so the reason for the failure reaches
  // the caller.
  captures->set_unreachable("Connection refused");
  const Json unavailable{{"microphone", "unavailable"}, {"system_audio", "unavailable"}};
  EXPECT_EQ(ok("check_permissions"), unavailable);
  EXPECT_EQ(ok("request_permissions", Json{{"sources", {"microphone", "system"}}}), unavailable);
  EXPECT_EQ(captures->requests.load(), 0);  // nobody is asked
  EXPECT_EQ(ok("get_capabilities"),
            Json::parse(R"({"hasMicrophone":false,"hasSystemAudio":false,"canPause":true,"maxDurationSeconds":14400,
              "supportedFormats":["audio/ogg"],"limitations":[
              "No sound server (PulseAudio or PipeWire) is reachable: Connection refused",
              "System audio requires a PulseAudio or PipeWire sound server"]})"));
  // A take can still start: it records silence and says why (the captures' errors).
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}}), nullptr);
  EXPECT_EQ(ok("cancel_recording"), nullptr);

  // The server is back for the same engine, so these answers show that an earlier "unavailable" is
  // not remembered.
  captures->set_unreachable(std::nullopt);
  EXPECT_EQ(ok("check_permissions"), (Json{{"microphone", "granted"}, {"system_audio", "granted"}}));
  EXPECT_EQ(ok("get_capabilities")["hasMicrophone"], true);
  EXPECT_EQ(ok("get_capabilities")["limitations"].size(), 1u);
}

TEST_F(RecordingCommands, AStartWhileLiveIsRefusedAndKeepsTheLiveProjectId) {
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}, {"projectId", "p1"}}), nullptr);
  EXPECT_EQ(ok("get_status"), "recording");
  // The null project matters as much as "p2": a refused start must neither replace the live id nor
  // clear it.
  for (Json project : {Json("p2"), Json(nullptr)}) {
    SCOPED_TRACE(project.dump());
    auto a = call("start_recording", Json{{"sources", {"microphone", "system"}}, {"projectId", project}});
    EXPECT_EQ(a.kind, Answer::Kind::Err);
    EXPECT_EQ(a.value, "Already recording");
    EXPECT_EQ(live_project_id(), "p1");
    // The refused start also asked for system audio; the live take keeps the microphone as its
    // only source.
    EXPECT_EQ(ok("get_system_audio_capturing"), false);
  }
  EXPECT_EQ(ok("pause_recording"), nullptr);
  // A paused take still counts as live, so a start is refused here too.
  auto a = call("start_recording", Json{{"sources", {"microphone"}}, {"projectId", "p3"}});
  EXPECT_EQ(a.value, "Already recording");
  EXPECT_EQ(live_project_id(), "p1");
  EXPECT_EQ(ok("resume_recording"), nullptr);
  EXPECT_EQ(ok("cancel_recording"), nullptr);
  EXPECT_EQ(ok("get_status"), "idle");
  // Idle again: the next start's project id is stored.
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}, {"projectId", "p4"}}), nullptr);
  EXPECT_EQ(live_project_id(), "p4");
  EXPECT_EQ(ok("cancel_recording"), nullptr);
}

TEST_F(RecordingCommands, StopAnswersTheRecordingResult) {
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}}), nullptr);
  record_microphone(1000);
  // Saving halfway leaves one second in a chunk and the next in the pending buffer. The duration
  // of 2 then shows that the result joins both.
  EXPECT_EQ(ok("save_chunk"), nullptr);
  record_microphone(1000);
  auto result = ok("stop_recording");
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["isFilePath"], true);
  EXPECT_EQ(result["metadata"]["duration"], 2);
  EXPECT_EQ(result["metadata"]["hasSystemAudio"], false);
  EXPECT_TRUE(fs::is_regular_file(result["data"].get<std::string>()));
  // A finished take leaves the status at "stopped"; a cancelled one goes back to "idle".
  EXPECT_EQ(ok("get_status"), "stopped");
  // Once the result is written, the chunk and session files that recovery would use are gone.
  EXPECT_TRUE(names_starting(folder(), "chunk_").empty());
  EXPECT_TRUE(names_starting(folder(), "session_").empty());
}

TEST_F(RecordingCommands, ClosingTheWindowDuringARecordingKeepsItForRecovery) {
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}, {"projectId", "p1"}}), nullptr);
  std::string session;
  {
    // The start answers null, so the session id is read from the state. The block gives the lock
    // back before the next command, which may need to write that state.
    std::shared_lock lock(core().state_lock);
    session = core().state.session_id.value_or("");
  }
  ASSERT_FALSE(session.empty());
  record_microphone(1000);
  // The live session is never offered.
  EXPECT_EQ(ok("get_recovery_info"), nullptr);

  EXPECT_EQ(ok("close_main_window"), nullptr);
  // The command can answer before the window is closed, so the list is polled.
  EXPECT_TRUE(eventually([&] { return shell_->closed_windows() == std::vector<std::string>{"main"}; }));
  EXPECT_EQ(ok("get_status"), "idle");
  // No save_chunk was called, so this one chunk is the pending second of audio, written out by the
  // close.
  EXPECT_EQ(names_starting(folder(), "chunk_" + session + "_").size(), 1u);
  EXPECT_EQ(names_starting(folder(), "session_" + session + ".json").size(), 1u);

  auto info = ok("get_recovery_info", Json{{"projectId", "p1"}});
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info["id"], session);
  EXPECT_EQ(info["projectId"], "p1");
  EXPECT_EQ(info["chunkCount"], 1);
  // A project id limits the search to its own sessions, while the call after it, without one,
  // finds the session again.
  EXPECT_EQ(ok("get_recovery_info", Json{{"projectId", "p2"}}), nullptr);
  EXPECT_EQ(ok("get_recovery_info")["id"], session);

  auto recovered = ok("recover_session", Json{{"sessionId", session}});
  ASSERT_TRUE(recovered.is_object()) << recovered.dump();
  EXPECT_EQ(recovered["metadata"]["duration"], 1);
  EXPECT_TRUE(fs::is_regular_file(recovered["data"].get<std::string>()));
  // A recovered session is used up: it is not offered a second time, and its chunk and session
  // files are removed.
  EXPECT_EQ(ok("get_recovery_info"), nullptr);
  EXPECT_TRUE(names_starting(folder(), "chunk_").empty());
  EXPECT_TRUE(names_starting(folder(), "session_").empty());
}

TEST_F(RecordingCommands, ClosingTheWindowWhileIdleOnlyClosesIt) {
  EXPECT_EQ(ok("close_main_window"), nullptr);
  EXPECT_TRUE(eventually([&] { return shell_->closed_windows() == std::vector<std::string>{"main"}; }));
  // With no take running, closing must not leave an empty session behind for recovery to offer.
  EXPECT_TRUE(names_starting(folder(), "").empty());
}

TEST_F(RecordingCommands, GettersOfThePublishedStateAnswerWhileACommandHoldsTheEngine) {
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone", "system"}}}), nullptr);
  record_microphone(100);
  // What a long stop or recovery does for its whole run.
  std::unique_lock held(cell->lock());
  for (const char* getter : {"get_status", "get_progress", "get_audio_level", "get_system_audio_capturing",
                             "get_capabilities", "get_platform_info", "get_capture_error"}) {
    SCOPED_TRACE(getter);
    // The limit of 5 s turns a getter that waits for the held lock into a failed assertion instead
    // of a hanging test.
    auto a = shell_->call(getter, Json::object(), "main", 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, Answer::Kind::Ok);
  }
  EXPECT_EQ(shell_->call("get_status")->value, "recording");
  EXPECT_EQ(shell_->call("get_system_audio_capturing")->value, true);
  // The level is cut to a whole number, so it has to be at least 1, which the delivered samples of
  // 0.05 must reach.
  EXPECT_GT(shell_->call("get_audio_level")->value["level"].get<int>(), 0);
  // Those that read the recordings folder or ask about permissions still wait.
  auto recovery = shell_->invoke("get_recovery_info");
  // Sent with invoke, which hands back a future; waiting for the answer here would block for good,
  // since this thread holds the lock.
  auto permissions = shell_->invoke("check_permissions");
  EXPECT_EQ(recovery.wait_for(100ms), std::future_status::timeout);
  // No further wait is needed: both commands were sent before the 100 ms above went by.
  EXPECT_EQ(permissions.wait_for(0ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(recovery.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(permissions.wait_for(10s), std::future_status::ready);
  // The take is still live, and a live session is not offered for recovery.
  EXPECT_EQ(recovery.get().value, nullptr);
  EXPECT_EQ(ok("cancel_recording"), nullptr);
}

TEST_F(RecordingCommands, DuringALongStopTheGettersAlreadyAnswerWhatTheyWillAfterIt) {
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}}), nullptr);
  record_microphone(1000);
  // Taken before the stop, so the later comparisons show that the level stays at its last value
  // both during and after it.
  const auto level = ok("get_audio_level");
  // Declared outside the block because its answer can only arrive once the block has released the
  // chunk writer.
  std::future<Answer> stop;
  {
    // The stop waits to write the tail: it holds the engine for as long.
    auto writer = core().chunk_writer.lock();
    stop = shell_->invoke("stop_recording");
    // A failed attempt at a shared lock means the stop now holds the engine exclusively. An
    // attempt that succeeds lets go at once, so polling does not keep the stop out.
    ASSERT_TRUE(eventually([&] {
      std::shared_lock reader(cell->lock(), std::try_to_lock);
      return !reader.owns_lock();
    }));
    // The status already reads "stopped" although the stop itself has not answered, as the next
    // check confirms.
    ASSERT_TRUE(eventually([&] { return shell_->call("get_status")->value == "stopped"; }));
    EXPECT_EQ(stop.wait_for(0ms), std::future_status::timeout);
    // 50 passes of 20 ms make the one second, counted before the tail is written.
    EXPECT_EQ(ok("get_progress")["duration"], 1);
    EXPECT_EQ(ok("get_audio_level"), level);
    EXPECT_EQ(ok("get_system_audio_capturing"), false);
  }
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  const auto result = stop.get();
  ASSERT_EQ(result.kind, Answer::Kind::Ok) << result.value.dump();
  EXPECT_EQ(ok("get_status"), "stopped");
  EXPECT_EQ(ok("get_audio_level"), level);
}

TEST_F(RecordingCommands, StartAndStopSentBackToBackRunInTheOrderTheyArrived) {
  std::vector<std::future<Answer>> answers;
  // All 100 commands are sent without waiting for an answer. A start that overtook the stop before
  // it would be refused with "Already recording" and fail the check below.
  for (int i = 0; i < 50; ++i) {
    answers.push_back(shell_->invoke("start_recording", Json{{"sources", {"microphone"}}}));
    answers.push_back(shell_->invoke("stop_recording"));
  }
  std::set<std::string> files;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    const auto a = answers[i].get();
    ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.value.dump();
    // Starts have even positions and stops odd ones, and only a stop's answer names a file.
    if (i % 2 == 1) files.insert(a.value["data"].get<std::string>());
  }
  // The set drops duplicates, so 50 means that no two takes shared a file name, even though no
  // virtual time passes between them.
  EXPECT_EQ(files.size(), 50u);
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(f)) << f;
  EXPECT_EQ(ok("get_status"), "stopped");
}

TEST_F(RecordingCommands, APauseAndResumeStormEndsInTheStateOfItsLastCommand) {
  EXPECT_EQ(ok("start_recording", Json{{"sources", {"microphone"}}}), nullptr);
  std::vector<std::future<Answer>> answers;
  // Even positions pause and odd ones resume, so 41 commands are 21 pauses and 20 resumes, with a
  // pause at position 40 as the last. In this order each command meets the state it needs, which
  // is why all must succeed.
  for (int i = 0; i < 41; ++i) answers.push_back(shell_->invoke(i % 2 == 0 ? "pause_recording" : "resume_recording"));
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(a.get().kind, Answer::Kind::Ok);
  }
  EXPECT_EQ(ok("get_status"), "paused");
  EXPECT_EQ(ok("cancel_recording"), nullptr);
}

TEST_F(RecordingCommands, ReadingAndDeletingFilesDoNotWaitBehindTheEngineCommands) {
  // The file commands find the recordings folder through HOME.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME now points at the temporary home, so this file lies where the read and delete commands
  // look for it.
  const auto recordings = home.recordings();
  const auto file = recordings / "recording_1.ogg";
  fs::create_directories(recordings);
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the file is read.
  std::ofstream(file) << "OggS";
  std::unique_lock held(cell->lock());
  // Both are sent before the file commands and cannot finish while the test holds the engine, so a
  // shared queue would keep the read waiting behind them.
  auto start = shell_->invoke("start_recording", Json{{"sources", {"microphone"}}});
  auto stop = shell_->invoke("stop_recording");
  auto read = shell_->call("read_recording_file", Json{{"filePath", file.string()}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, Answer::Kind::Bytes);
  auto deleted = shell_->call("delete_recording_file", Json{{"filePath", file.string()}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->kind, Answer::Kind::Ok) << deleted->value.dump();
  EXPECT_FALSE(fs::exists(file));
  // The start is still waiting after the read and the delete were answered, which proves that they
  // went past it.
  EXPECT_EQ(start.wait_for(0ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(start.get().kind, Answer::Kind::Ok);
  // The stop can only succeed if it ran after the start, so the two kept their order while they
  // waited.
  EXPECT_EQ(stop.get().kind, Answer::Kind::Ok);
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
