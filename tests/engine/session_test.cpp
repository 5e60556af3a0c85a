// Pause, resume, progress, the inhibitor, the device-change restart and the
// drain thread, in virtual time on fake captures.
#include "audio/drain.h"
#include "engine_rig.h"

using namespace engine_test;
using Kind = RecordingError::Kind;

TEST(EngineSession, ProgressStopsDuringPauseAndContinuesAfter) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  rig.pass(5s);
  EXPECT_EQ(e.get_progress().duration, 5u);
  ASSERT_TRUE(e.pause());
  rig.clock->advance(100s);
  EXPECT_EQ(e.get_progress().duration, 5u);
  ASSERT_TRUE(e.resume());
  rig.pass(3s);
  EXPECT_EQ(e.get_progress().duration, 8u);
  EXPECT_EQ(rig.inhibitor->held.load(), 1);  // held through the pause
  EXPECT_EQ(rig.inhibitor->acquired.load(), 1);
}

TEST(EngineSession, ResumeRestartsOnlyTheSessionsSources) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::System}));
  ASSERT_TRUE(e.pause());
  ASSERT_TRUE(e.resume());
  EXPECT_EQ(rig.captures->created(CaptureKind::Microphone), 0);
  EXPECT_EQ(rig.captures->created(CaptureKind::System), 2);
  EXPECT_EQ(rig.captures->running(CaptureKind::System), 1);
}

TEST(EngineSession, FailedResumeStaysPausedStopsStartedCapturesAndCanStillStop) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone, AudioSource::System}));
  rig.pass(4s);
  ASSERT_TRUE(e.pause());
  rig.clock->advance(10s);
  rig.captures->fail_next(CaptureKind::System, RecordingError::simple(Kind::SystemAudioUnavailable));
  auto r = e.resume();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::SystemAudioUnavailable);
  EXPECT_EQ(e.state(), RecordingState::Paused);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  EXPECT_FALSE(rig.core().running.load());
  // The failed resume counts as pause time: the clock keeps standing still.
  rig.clock->advance(30s);
  EXPECT_EQ(e.get_progress().duration, 4u);
  auto stopped = e.stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->metadata.duration, 4u);
}

TEST(EngineSession, ADrainThreadThatCannotStartLeavesNoSessionRunningUnsaved) {
  Rig rig;
  auto& e = rig.engine();
  *rig.thread_failures = 1;
  auto started = e.start({AudioSource::Microphone, AudioSource::System});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::RecordingFailed);
  EXPECT_EQ(e.state(), RecordingState::Error);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  EXPECT_EQ(rig.captures->running(CaptureKind::System), 0);
  EXPECT_FALSE(rig.core().running.load());
  EXPECT_EQ(rig.inhibitor->held.load(), 0);

  // On resume it stays paused and can still be stopped.
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  rig.pass(4s);
  ASSERT_TRUE(e.pause());
  *rig.thread_failures = 1;
  auto resumed = e.resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().kind, Kind::RecordingFailed);
  EXPECT_EQ(e.state(), RecordingState::Paused);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  ASSERT_TRUE(e.resume());
  EXPECT_EQ(e.state(), RecordingState::Recording);
  auto stopped = e.stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->metadata.duration, 4u);
}

TEST(EngineSession, SleepInhibitorFailureDoesNotStopTheRecording) {
  Rig rig;
  rig.inhibitor->fail = true;
  ASSERT_TRUE(rig.engine().start({AudioSource::Microphone}));
  EXPECT_EQ(rig.engine().state(), RecordingState::Recording);
  EXPECT_EQ(rig.inhibitor->held.load(), 0);
}

TEST(EngineSession, PlatformInfoFromOsRelease) {
  Rig rig;
  auto info = rig.engine().get_platform_info();
  EXPECT_EQ(info.display_name, "Debian GNU/Linux");
  EXPECT_EQ(info.version, "12.0");
  EXPECT_TRUE(info.is_fully_supported);
  EXPECT_TRUE(info.limitations.empty());
  EXPECT_EQ(to_json(info).dump(),
            R"({"platform":"webkitgtk-linux","displayName":"Debian GNU/Linux","version":"12.0",)"
            R"("isFullySupported":true,"isPartiallySupported":true,"limitations":[]})");
  rig.os_release->text = "NAME=Ubuntu\nVERSION_ID=\"24.04\"\n";  // read afresh on every call
  EXPECT_EQ(rig.engine().get_platform_info().version, "24.4");
}

TEST(EngineDrain, LevelsFollowTheLastMixedBlock) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::System}));
  EXPECT_EQ(e.level(), AudioLevel{});
  rig.captures->deliver(CaptureKind::System, frames(480, 0.5f));
  rig.pass();
  EXPECT_EQ(e.level(), (AudioLevel{127, 127, false}));
  rig.pass();  // nothing mixed: the last reading stays
  EXPECT_EQ(e.level(), (AudioLevel{127, 127, false}));
  rig.captures->deliver(CaptureKind::System, {0.0f, -0.97f});
  rig.pass();
  EXPECT_EQ(e.level().peak, 244);  // 0.97 through the soft limiter
  EXPECT_TRUE(e.level().is_clipping);
}

TEST(EngineDrain, LevelOfOddBlocksNeverCastsNaNOrOverflow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> block;
    AudioLevel want;
  } cases[] = {
      {{nan, nan}, {0, 0, false}},
      {{nan, 0.5f}, {0, 127, false}},
      {{inf, 0.0f}, {255, 255, true}},
      {{-inf}, {255, 255, true}},
      {{2.0f, -2.0f}, {255, 255, true}},
      {{1.0f, 1.0f}, {255, 255, true}},
      {{0.0f, 0.0f}, {0, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(level_of(c.block), c.want) << c.block[0];
}

TEST(EngineDrain, ChunksEveryTenSecondsWithoutMovingTheLastSaveTime) {
  Rig rig;
  auto& e = rig.engine();
  const auto start_utc = std::chrono::duration_cast<std::chrono::seconds>(rig.clock->utc_now().time_since_epoch()).count();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  EXPECT_EQ(e.get_progress().last_auto_save_time, start_utc);

  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  EXPECT_TRUE(rig.chunks().empty());
  rig.pass(10s);
  ASSERT_EQ(rig.chunks().size(), 1u);
  EXPECT_EQ(fs::file_size(rig.folder() / rig.chunks()[0]), 4800u * 2 * 4);

  // Nothing pending at the next tick: no chunk and no session-file rewrite.
  const auto session_file = rig.folder() / ("session_" + *rig.core().state.session_id + ".json");
  const auto written = fs::last_write_time(session_file);
  rig.pass(10s);
  EXPECT_EQ(rig.chunks().size(), 1u);
  EXPECT_EQ(fs::last_write_time(session_file), written);

  rig.captures->deliver(CaptureKind::Microphone, frames(100));
  rig.pass();
  rig.pass(10s);
  EXPECT_EQ(rig.chunks().size(), 2u);
  EXPECT_EQ(e.get_progress().last_auto_save_time, start_utc);
}

TEST(EngineDrain, FirstChunkAfterResumeComesTenSecondsAfterTheResume) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  rig.captures->deliver(CaptureKind::Microphone, frames(10));
  rig.pass(9s);
  ASSERT_TRUE(e.pause());
  ASSERT_EQ(rig.chunks().size(), 1u);  // the pause saved what was recorded
  ASSERT_TRUE(e.resume());
  rig.captures->deliver(CaptureKind::Microphone, frames(10));
  rig.pass(9s);
  EXPECT_EQ(rig.chunks().size(), 1u);
  rig.pass(1s);
  EXPECT_EQ(rig.chunks().size(), 2u);
}

TEST(EngineDrain, DeviceNameAbsentThenPresentRestartsTheMicrophoneOnce) {
  Rig rig;
  auto& e = rig.engine();
  rig.captures->set_device_name(std::nullopt);
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  rig.passes(50);
  EXPECT_EQ(rig.captures->created(CaptureKind::Microphone), 1);
  EXPECT_EQ(rig.captures->device_reads(), 2);  // at the thread's start and at pass 50

  rig.captures->set_device_name("Headset");
  rig.passes(50);
  ASSERT_TRUE(eventually([&] { return rig.captures->created(CaptureKind::Microphone) == 2; }));
  ASSERT_TRUE(eventually([&] { return rig.captures->running(CaptureKind::Microphone) == 1; }));
  rig.passes(100);  // the same name again: no further restart
  EXPECT_EQ(rig.captures->created(CaptureKind::Microphone), 2);
  EXPECT_EQ(e.state(), RecordingState::Recording);

  // The restarted capture feeds the same buffer.
  rig.captures->deliver(CaptureKind::Microphone, frames(10));
  rig.pass();
  std::shared_lock lock(rig.core().pending_lock);
  EXPECT_EQ(rig.core().pending.size(), 20u);
}

TEST(EngineDrain, SystemOnlySessionNeverWatchesTheMicrophone) {
  Rig rig;
  auto& e = rig.engine();
  rig.captures->set_device_name("Headset");
  ASSERT_TRUE(e.start({AudioSource::System}));
  rig.passes(60);
  EXPECT_EQ(rig.captures->device_reads(), 0);
  ASSERT_TRUE(e.restart_microphone_capture());
  EXPECT_EQ(rig.captures->created(CaptureKind::Microphone), 0);
}

TEST(EngineDrain, RestartDoesNothingWhilePausedAndReportsAFailedStart) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  ASSERT_TRUE(e.pause());
  ASSERT_TRUE(e.restart_microphone_capture());
  EXPECT_EQ(rig.captures->created(CaptureKind::Microphone), 1);
  ASSERT_TRUE(e.resume());

  rig.captures->fail_next(CaptureKind::Microphone, RecordingError::initialization("No default audio input device found"));
  restart_after_device_change(*rig.cell);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  EXPECT_EQ(e.state(), RecordingState::Recording);
  EXPECT_EQ(CAPTURE_ERRORS().pop(),
            "Microphone restart failed: Failed to initialize audio: No default audio input device found");
}

TEST(EngineDrain, RestartWaitingBehindAStopDoesNothingAfterIt) {
  Rig rig;
  auto& e = rig.engine();
  rig.captures->set_device_name(std::nullopt);
  {
    std::unique_lock outer(rig.cell->lock());
    ASSERT_TRUE(e.start({AudioSource::Microphone}));
  }
  ASSERT_TRUE(eventually([&] { return rig.captures->device_reads() == 1; }));  // remembered: none
  rig.captures->set_device_name("Headset");
  std::unique_lock outer(rig.cell->lock());  // as a stop command holds it
  rig.passes(50);
  // The restart thread queues for the outer lock; the drain thread goes on.
  ASSERT_TRUE(eventually([&] { return rig.cell->lock().writer_waiting(); }));
  auto r = e.stop();
  ASSERT_TRUE(r) << r.error().message();
  outer.unlock();
  ASSERT_TRUE(eventually([&] { return rig.cell.use_count() == 1; }));
  EXPECT_EQ(rig.captures->created(CaptureKind::Microphone), 1);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
}

// While every capture has lost its sound server, the drain thread keeps the
// take's timeline with silence, from the last mixed block on.
TEST(EngineDrain, SilenceStandsForTheTimeEveryCaptureWasOutOfReach) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone, AudioSource::System}));
  auto pending = [&] {
    std::shared_lock lock(rig.core().pending_lock);
    return rig.core().pending;
  };
  rig.captures->deliver(CaptureKind::Microphone, frames(960, 0.1f));
  rig.captures->deliver(CaptureKind::System, frames(960, 0.1f));
  rig.pass();
  ASSERT_EQ(pending().size(), 2u * 960);

  // One server out, the other still there: its audio alone is the timeline.
  rig.captures->outage(CaptureKind::Microphone, true);
  rig.pass(1s);
  EXPECT_EQ(pending().size(), 2u * 960);
  // Both out: a second of silence for every second that passes.
  rig.captures->outage(CaptureKind::System, true);
  rig.pass(1s);
  EXPECT_EQ(pending().size(), 2u * 960 + 2u * 2 * 48'000);  // from the last mixed block on
  rig.passes(50);
  EXPECT_EQ(pending().size(), 2u * 960 + 2u * 3 * 48'000);
  EXPECT_EQ(e.level(), (AudioLevel{0, 0, false}));  // the meter falls to silence, it does not freeze

  // One back: the silence ends and its audio follows.
  rig.captures->outage(CaptureKind::System, false);
  rig.captures->deliver(CaptureKind::System, frames(960, 0.2f));
  rig.pass(1s);
  auto p = pending();
  ASSERT_EQ(p.size(), 2u * 960 + 2u * 3 * 48'000 + 2u * 960);
  EXPECT_TRUE(std::all_of(p.begin() + 2 * 960, p.end() - 2 * 960, [](float x) { return x == 0.0f; }));
  EXPECT_FLOAT_EQ(p.back(), 0.2f);

  // A resume with the server still gone starts its timeline at the resume.
  ASSERT_TRUE(e.pause());
  ASSERT_TRUE(e.resume());
  const auto saved_at_pause = rig.chunks().size();
  rig.captures->outage(CaptureKind::Microphone, true);
  rig.captures->outage(CaptureKind::System, true);
  rig.pass(2s);
  EXPECT_EQ(pending().size(), 2u * 2 * 48'000);
  EXPECT_EQ(rig.chunks().size(), saved_at_pause);
}

// A loss that begins and ends between two drain passes (a capture that lost
// its output and follows the next one at once) is silence in the take all the
// same: from the last mixed block to the moment the source was back.
TEST(EngineDrain, ALossOverBetweenTwoPassesStillStandsAsSilence) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::System}));
  auto pending = [&] {
    std::shared_lock lock(rig.core().pending_lock);
    return rig.core().pending;
  };
  rig.captures->deliver(CaptureKind::System, frames(960, 0.1f));
  rig.pass();
  ASSERT_EQ(pending().size(), 2u * 960);
  // For a second the source delivers nothing, and nothing is mixed.
  rig.pass(1s);
  ASSERT_EQ(pending().size(), 2u * 960);
  // Lost, and back on another output 10 ms later, while the drain sleeps.
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.captures->outage(CaptureKind::System, true);
  rig.clock->advance(10ms);
  rig.captures->outage(CaptureKind::System, false);
  rig.captures->deliver(CaptureKind::System, frames(960, 0.2f));
  rig.pass(10ms);
  const auto p = pending();
  ASSERT_EQ(p.size(), 2u * 960 + 2u * 48'480 + 2u * 960);  // 1.01 s of silence between
  EXPECT_TRUE(std::all_of(p.begin() + 2 * 960, p.end() - 2 * 960, [](float x) { return x == 0.0f; }));
  EXPECT_FLOAT_EQ(p.back(), 0.2f);
  // Nothing is owed twice.
  rig.captures->deliver(CaptureKind::System, frames(960, 0.3f));
  rig.pass();
  EXPECT_EQ(pending().size(), p.size() + 2u * 960);
}

// The system-audio flag tells whether system audio is captured right now: not
// while its capture has lost its output (or its server), again once it is back.
TEST(EngineDrain, TheSystemAudioFlagReadsFalseWhileItsCaptureHasLostItsSource) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone, AudioSource::System}));
  EXPECT_TRUE(e.system_audio_capturing());
  rig.captures->outage(CaptureKind::Microphone, true);
  EXPECT_TRUE(e.system_audio_capturing());
  rig.captures->outage(CaptureKind::System, true);
  EXPECT_FALSE(e.system_audio_capturing());
  rig.captures->outage(CaptureKind::System, false);
  EXPECT_TRUE(e.system_audio_capturing());
  // A pause and a resume start the captures afresh.
  rig.captures->outage(CaptureKind::System, true);
  ASSERT_TRUE(e.pause());
  ASSERT_TRUE(e.resume());
  EXPECT_TRUE(e.system_audio_capturing());
  ASSERT_TRUE(e.stop());
}
