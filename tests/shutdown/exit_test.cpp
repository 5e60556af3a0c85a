// The end of the real program while long work runs: a termination signal, or
// the end of the JSON-lines input, during a recording and a transcription
// that would take long, or a model download from a server that stopped
// sending. The program ends within a few seconds, the recording is kept up to
// the moment the end was asked for, no worker and no temporary WAV file are
// left, and a cancelled download keeps its partial file for the next one.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "../models/range_server.h"
#include "../recording_commands/microphone_tone.h"
#include "../worker/worker_rig.h"
#include "exit_rig.h"
#include "support/eventually.h"

using namespace shutdown_test;
using namespace std::chrono_literals;
using recording_commands_test::MicrophoneTone;
using tervanholt::test_support::ProgramEnv;

#if defined(TERVANHOLT_TSAN)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

namespace {

enum class Work { Transcription, Download };
enum class Ending { Signal, EndOfInput };

constexpr std::uint64_t PROGRESS_CHANNEL = 7;

bool is_progress(const Json& j) { return j.is_object() && j.contains("channel") && j["channel"] == PROGRESS_CHANNEL; }

// Waits until the program hears the voice it records (a busy machine may
// bring it late); the seconds since `started`, or a negative number when it
// never did.
double seconds_until_heard(ExitRig& rig, Clock::time_point started) {
  const bool heard = tervanholt::test_support::eventually(
      [&] {
        const auto level = rig.call("get_audio_level");
        return level.contains("ok") && level["ok"].value("peak", 0) > 0;
      },
      20s);
  return heard ? std::chrono::duration<double>(Clock::now() - started).count() : -1;
}

// The next start offers the kept session and recovers all `kept` seconds of
// it, in whole seconds.
void expect_recovered(ProgramEnv& program_env, double kept) {
  ExitRig next(program_env);
  ASSERT_TRUE(next.running());
  auto info = next.call("get_recovery_info")["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  auto recovered = next.call("recover_session", Json{{"sessionId", info["id"]}});
  ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
  EXPECT_EQ(recovered["ok"]["metadata"]["duration"].get<int>(), static_cast<int>(kept));
  next.child().close_stdin();
  ASSERT_TRUE(next.child().wait(30s));
}

}  // namespace

TEST(EndingDuringLongWork, KeepsTheRecordingAndWaitsForNothingThatCannotFinish) {
  SKIP_UNDER_TSAN();
  struct Case {
    const char* name;
    Work work;
    Ending ending;
  } cases[] = {
      {"SIGTERM during a transcription", Work::Transcription, Ending::Signal},
      {"SIGTERM during a stalled download", Work::Download, Ending::Signal},
      {"end of input during a stalled download", Work::Download, Ending::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramEnv program_env;
    REQUIRE_PROGRAM_ENV(program_env);
    tervanholt::test::RangeServer models;
    models.route("/seg.onnx", {std::string(3000, 's'), tervanholt::test::Serve::StallMidBody, 1000});
    const fs::path home = program_env.home();
    double recorded = 0, heard = 0;
    double kept = 0;
    {
      ExitRig rig(program_env, {{"TERVANHOLT_TEST_MODELS_ORIGIN", models.url("")}});
      ASSERT_TRUE(rig.running());
      ASSERT_EQ(rig.call("start_recording", Json{{"sources", {"microphone"}}})["ok"], nullptr);
      // Spoken from now on in real time, so the take's length is the time
      // that passes (nothing waits in the pipe from before).
      std::optional<MicrophoneTone> voice;
      voice.emplace(program_env.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
      const auto started = Clock::now();
      const auto recordings = recordings_folder(home);
      ASSERT_TRUE(recordings);

      int work = 0;
      pid_t worker = -1;
      const Json progress{{"channel", PROGRESS_CHANNEL}};
      if (c.work == Work::Transcription) {
        std::ofstream(*recordings / "meeting.ogg") << "OggS";
        work = rig.send("transcribe_recording", Json{{"filePath", (*recordings / "meeting.ogg").string()},
                                                    {"speakers", 1},
                                                    {"onProgress", progress}});
        auto first = rig.read_until(is_progress);
        ASSERT_TRUE(first) << "the worker never reported";
        const std::string stage = (*first)["message"]["stage"];
        ASSERT_TRUE(stage.starts_with("pid:")) << stage;
        worker = std::stoi(stage.substr(4));
        ASSERT_EQ(files_ending(home, ".wav").size(), 1u);
      } else {
        work = rig.send("download_speaker_models", Json{{"onProgress", progress}});
        ASSERT_TRUE(tervanholt::test_support::eventually([&] { return models.stalled() == 1; }));
      }
      // A few seconds of recording from the moment the program first heard
      // the voice (a busy machine may bring it late), and the moment the end
      // is asked for.
      heard = seconds_until_heard(rig, started);
      ASSERT_GE(heard, 0) << "the program never heard the voice";
      std::this_thread::sleep_for(2s);
      const auto asked = Clock::now();
      recorded = std::chrono::duration<double>(asked - started).count();
      if (c.ending == Ending::Signal) rig.child().kill(SIGTERM);
      else rig.child().close_stdin();

      // The command is answered as cancelled before the program ends.
      auto answer = rig.answer(work, 10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["err"]["code"], "cancelled") << answer->dump();
      std::chrono::milliseconds took{};
      auto status = rig.wait_end(asked, took);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      EXPECT_EQ(WEXITSTATUS(*status), 0);
      EXPECT_LT(took, 5s);

      if (worker > 0) EXPECT_TRUE(tervanholt::test::process_gone(worker));
      EXPECT_TRUE(files_ending(home, ".wav").empty());
      if (c.work == Work::Download) {
        // Kept for the next download to resume from.
        const auto partial = files_ending(home, "pyannote-segmentation-3.0.onnx.partial");
        ASSERT_EQ(partial.size(), 1u);
        EXPECT_EQ(fs::file_size(partial[0]), 1000u);
      }
      // Kept from the moment the program first heard the voice up to the
      // moment the end was asked for, and no further.
      kept = kept_seconds(*recordings);
      EXPECT_GE(kept, recorded - heard - 0.3);
      EXPECT_LE(kept, recorded + 1.0);
    }

    ASSERT_NO_FATAL_FAILURE(expect_recovered(program_env, kept));
  }
}

// The main thread is stuck writing answers nobody reads, so the first signal's
// handling cannot hand the end over to it: it ends the program itself after
// a moment, and a second signal ends it at once.
TEST(EndingOnSignals, AStuckMainThreadDelaysTheEndOnlyBrieflyAndASecondSignalEndsItAtOnce) {
  struct Case {
    const char* name;
    int signals;
    int status;
  } cases[] = {{"one signal", 1, 0}, {"two signals", 2, 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramEnv program_env;
    REQUIRE_PROGRAM_ENV(program_env);
    ExitRig rig(program_env);
    ASSERT_TRUE(rig.running());
    ASSERT_EQ(rig.call("get_status")["ok"], "idle");
    // Far more answers than the pipe holds.
    for (int i = 0; i < 20'000; ++i) rig.send("get_status");
    ASSERT_TRUE(tervanholt::test_support::eventually([&] { return rig.child().unread_output() >= 60'000; }));

    const auto asked = Clock::now();
    const pid_t pid = rig.child().pid();
    for (int n = 0; n < c.signals; ++n) {
      // Each signal is sent once the one before has been taken.
      ASSERT_TRUE(tervanholt::test_support::eventually([&] { return !signal_pending(pid, SIGTERM); }));
      rig.child().kill(SIGTERM);
    }
    std::chrono::milliseconds took{};
    auto status = rig.wait_end(asked, took);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_LT(took, 5s);
  }
}

// A log-out sends SIGTERM and at once SIGHUP, and Ctrl-C may follow a SIGTERM:
// the further signal ends the program only once the recording is kept, so
// the next start recovers it up to the moment of the signals.
TEST(EndingOnSignals, ASecondSignalRightAfterTheFirstStillKeepsTheRecording) {
  SKIP_UNDER_TSAN();
  const std::pair<int, int> cases[] = {{SIGTERM, SIGHUP}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    ProgramEnv program_env;
    REQUIRE_PROGRAM_ENV(program_env);
    const fs::path home = program_env.home();
    double kept = 0;
    {
      ExitRig rig(program_env);
      ASSERT_TRUE(rig.running());
      ASSERT_EQ(rig.call("start_recording", Json{{"sources", {"microphone"}}})["ok"], nullptr);
      MicrophoneTone voice(program_env.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
      const auto started = Clock::now();
      const auto recordings = recordings_folder(home);
      ASSERT_TRUE(recordings);
      const double heard = seconds_until_heard(rig, started);
      ASSERT_GE(heard, 0) << "the program never heard the voice";
      std::this_thread::sleep_for(2s);
      const auto asked = Clock::now();
      const double recorded = std::chrono::duration<double>(asked - started).count();
      rig.child().kill(first);
      rig.child().kill(second);

      std::chrono::milliseconds took{};
      auto status = rig.wait_end(asked, took);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      // Ended by the one that came second; both may wait at once, and then
      // the lower number comes first.
      EXPECT_TRUE(WEXITSTATUS(*status) == 128 + second || WEXITSTATUS(*status) == 128 + first)
          << WEXITSTATUS(*status);
      EXPECT_LT(took, 5s);
      // Kept from the moment the program first heard the voice up to the
      // signals, and no further.
      kept = kept_seconds(*recordings);
      EXPECT_GE(kept, recorded - heard - 0.3);
      EXPECT_LE(kept, recorded + 1.0);
    }

    ASSERT_NO_FATAL_FAILURE(expect_recovered(program_env, kept));
  }
}

// The end of input keeps a live recording only after the recording commands
// sent before it: a stop sent last still writes its file.
TEST(EndOfInput, AStopSentLastStillWritesItsRecording) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  ExitRig rig(program_env);
  ASSERT_TRUE(rig.running());
  ASSERT_EQ(rig.call("start_recording", Json{{"sources", {"microphone"}}})["ok"], nullptr);
  MicrophoneTone voice(program_env.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
  ASSERT_TRUE(tervanholt::test_support::eventually([&] {
    const auto p = rig.call("get_progress");
    return p.contains("ok") && p["ok"].value("duration", 0) >= 1;
  }));
  const int stop = rig.send("stop_recording");
  rig.child().close_stdin();
  auto answer = rig.answer(stop);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  EXPECT_TRUE(fs::path((*answer)["ok"]["data"].get<std::string>()).filename().string().starts_with("recording_"));
  ASSERT_TRUE(rig.child().wait(30s));
  EXPECT_TRUE(files_ending(program_env.home(), ".bin").empty()) << "kept for recovery as well";
}
