// The captures against a real PulseAudio daemon: a pipe source stands in for
// the microphone, a null sink for the speakers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "audio/capture_errors.h"
#include "audio/microphone_capture.h"
#include "audio/mixer.h"
#include "audio/system_audio_capture.h"
#include "base/error_reporter.h"
#include "bridges/screen_capture_audio/pulse_monitor_backend.h"
#include "bridges/screen_capture_audio/pulse_server_watch.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"
#include "log_capture.h"
#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using tervanholt::audio::CAPTURE_ERRORS;
using tervanholt::audio::MicrophoneCapture;
using tervanholt::audio::RecordingError;
using tervanholt::audio::SharedMixer;
using tervanholt::audio::SystemAudioCapture;

using tervanholt::test_support::eventually;

// Copies the samples under the lock, so a test can read them while the capture goes on adding
// more. A source the mixer does not know gives an empty vector, the same as one that has heard
// nothing yet.
std::vector<float> buffered(SharedMixer& mixer, std::string_view source) {
  std::lock_guard lock(mixer.lock);
  auto it = mixer.mixer.sources().find(source);
  return it == mixer.mixer.sources().end() ? std::vector<float>{} : it->second.samples;
}

// 100 ms of a recognisable pattern: every value a multiple of 64, none zero.
std::vector<std::int16_t> pattern() {
  std::vector<std::int16_t> p(4800);
  // The sign alternates and the size cycles through 100 steps: i = 0 gives -64, i = 1 gives 128, i
  // = 99 gives 6400, and i = 100 starts again at -64. Having no zero lets a test tell the pattern
  // from silence.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::int16_t>(((i % 100) + 1) * 64 * (i % 2 ? 1 : -1));
  return p;
}

class PulseMicrophone : public tervanholt::testing::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the daemon is used.
    if (IsSkipped() || HasFatalFailure()) return;
    CAPTURE_ERRORS().clear();
    source = load_pipe_source(pipe);
    pactl("set-default-source " + source);
    mixer->mixer.add_source(tervanholt::audio::MICROPHONE_SOURCE);
    capture.set_sink(tervanholt::audio::mic_sample_callback(mixer));
  }

  // Writes the pattern until some of it arrived (the stream needs a moment to start).
  void feed_until_heard() {
    // A try writes 100 ms of samples but waits only 50 ms, so more than one pattern may still be
    // on its way when this returns.
    const auto p = pattern();
    ASSERT_TRUE(eventually([&] {
      write_pipe(pipe, p);
      std::this_thread::sleep_for(50ms);
      auto got = buffered(*mixer, tervanholt::audio::MICROPHONE_SOURCE);
      return std::any_of(got.begin(), got.end(), [](float x) { return x != 0.0f; });
    }));
  }

  std::string pipe;
  std::string source;
  std::shared_ptr<SharedMixer> mixer = std::make_shared<SharedMixer>();
  MicrophoneCapture capture;
};

TEST_F(PulseMicrophone, PipeBytesReachTheMicrophoneSinkAsStereoWithLeftEqualRight) {
  ASSERT_TRUE(capture.start().has_value());
  feed_until_heard();
  write_pipe(pipe, pattern());
  // Counts floats, not frames: one mono sample from the pipe becomes two.
  auto heard_samples = [&] {
    auto got = buffered(*mixer, tervanholt::audio::MICROPHONE_SOURCE);
    return std::count_if(got.begin(), got.end(), [](float x) { return x != 0.0f; });
  };
  // One whole pattern is 4800 mono samples, so 9600 non-zero floats.
  ASSERT_TRUE(eventually([&] { return heard_samples() >= 2 * 4800; }));
  capture.stop();
  const auto got = buffered(*mixer, tervanholt::audio::MICROPHONE_SOURCE);
  ASSERT_EQ(got.size() % 2, 0u);
  std::set<float> expected;
  // A multiple of 64 divided by 32768 is exact in a float (-64 gives -0.001953125), so the lookup
  // below can ask for exact equality. A change of volume on the way would show up as values
  // outside the set.
  for (auto v : pattern()) expected.insert(static_cast<float>(v) / 32768.0f);
  std::size_t heard = 0;
  for (std::size_t i = 0; i < got.size(); i += 2) {
    ASSERT_EQ(got[i], got[i + 1]) << "frame " << i / 2;
    // Silent frames are let through, as the source may deliver zeros while its pipe is empty.
    if (got[i] != 0.0f) {
      ++heard;
      EXPECT_TRUE(expected.count(got[i])) << got[i];
    }
  }
  EXPECT_GE(heard, 4800u);
  EXPECT_EQ(CAPTURE_ERRORS().size(), 0u);
}

TEST_F(PulseMicrophone, StartTwiceIsRefusedAndNothingArrivesAfterStop) {
  ASSERT_TRUE(capture.start().has_value());
  // The refusal must leave the first recording alone, which feed_until_heard() then shows.
  auto again = capture.start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Already recording");
  feed_until_heard();
  EXPECT_TRUE(capture.stop().has_value());
  EXPECT_TRUE(capture.stop().has_value());
  const auto before = buffered(*mixer, tervanholt::audio::MICROPHONE_SOURCE).size();
  write_pipe(pipe, pattern());
  // Three times the length of the pattern, so late samples would have time to show up in the
  // count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(buffered(*mixer, tervanholt::audio::MICROPHONE_SOURCE).size(), before);
}

TEST_F(PulseMicrophone, StopRightAfterStartIsQuietAndPrompt) {
  // An immediate stop can meet the capture at different points of its start-up, so the same object
  // goes through it twenty times.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(capture.start().has_value());
    const auto before = std::chrono::steady_clock::now();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
  EXPECT_EQ(CAPTURE_ERRORS().size(), 0u);
}

// SetUp made the pipe source the default. Here the monitor of a null sink takes its place, and the
// capture must not accept a recording of the playback as a microphone.
TEST_F(PulseMicrophone, OnlyAMonitorAsDefaultMeansNoInputDeviceUntilOneIsTheDefault) {
  const auto sink = load_null_sink();
  pactl("set-default-source " + sink + ".monitor");
  ASSERT_TRUE(capture.start().has_value());
  ASSERT_TRUE(eventually([] { return CAPTURE_ERRORS().size() > 0; }));
  std::this_thread::sleep_for(1500ms);  // further tries add nothing
  ASSERT_EQ(CAPTURE_ERRORS().size(), 1u);
  EXPECT_EQ(CAPTURE_ERRORS().pop().value(),
            "Microphone capture failed: InitializationError(\"No default audio input device found\")");
  EXPECT_TRUE(buffered(*mixer, tervanholt::audio::MICROPHONE_SOURCE).empty());
  // A microphone that becomes the default is recorded from the next try on.
  pactl("set-default-source " + source);
  // start() is not called again: the capture that found no device is still trying and picks up the
  // new default by itself.
  feed_until_heard();
  capture.stop();
  EXPECT_EQ(CAPTURE_ERRORS().size(), 0u);
}

TEST(MicrophoneWithoutServer, QueuesOneCaptureErrorNamingTheServerWhileItKeepsTrying) {
  // The queue is shared by the whole process, so errors left by an earlier test have to go first.
  CAPTURE_ERRORS().clear();
  std::atomic<int> outages{0};
  MicrophoneCapture capture({.server = "unix:/nonexistent/tervanholt-no-server"});
  // The uneven weights tell a lasting outage from one that ended: a single true leaves 1, a true
  // followed by a false leaves -99.
  capture.set_outage_sink([&](bool out) { outages += out ? 1 : -100; });
  ASSERT_TRUE(capture.start().has_value());
  ASSERT_TRUE(eventually([] { return CAPTURE_ERRORS().size() > 0; }));
  // It keeps trying (and stays "running") until stop().
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(capture.start().error().kind, RecordingError::Kind::AlreadyRecording);
  capture.stop();
  EXPECT_EQ(outages.load(), 1);  // told once, never back
  ASSERT_EQ(CAPTURE_ERRORS().size(), 1u);
  EXPECT_EQ(CAPTURE_ERRORS().pop().value(),
            "Microphone capture failed: InitializationError(\"Cannot connect to the sound server: Connection "
            "refused\")");
}

TEST(MicrophoneSamples, MonoIsDuplicatedAndExtraChannelsDropped) {
  const float mono[] = {0.1f, -0.2f};
  EXPECT_EQ(tervanholt::audio::microphone_samples_to_stereo_48k(mono, 1, 48000),
            (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f}));
  // Two frames of four channels: the first two samples of each are kept, 1 and 2, then 5 and 6.
  const float four[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(tervanholt::audio::microphone_samples_to_stereo_48k(four, 4, 48000), (std::vector<float>{1, 2, 5, 6}));
  // 441 frames at 44.1 kHz last 10 ms, which is 480 frames at 48 kHz, or 960 floats in stereo.
  std::vector<float> at_44k(441, 0.25f);
  const auto out = tervanholt::audio::microphone_samples_to_stereo_48k(at_44k, 1, 44100);
  EXPECT_EQ(out.size(), 960u);
}

class PulseSystemAudio : public tervanholt::testing::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sink = load_null_sink();
    pactl("set-default-sink " + sink);
    tervanholt::base::set_error_reporter(reporter);
    mixer->mixer.add_source(tervanholt::audio::SYSTEM_SOURCE);
    capture.set_sink(tervanholt::audio::system_sample_callback(mixer, has_signal));
  }

  std::string sink;
  std::shared_ptr<tervanholt::base::RecordingErrorReporter> reporter =
      std::make_shared<tervanholt::base::RecordingErrorReporter>();
  std::shared_ptr<SharedMixer> mixer = std::make_shared<SharedMixer>();
  // An atomic cannot be copied, so the sample callback works on this very object. It is declared
  // before the capture and therefore outlives it.
  std::atomic<bool> has_signal{false};
  SystemAudioCapture capture;
};

TEST_F(PulseSystemAudio, AToneInTheDefaultSinkReachesTheSystemSinkAndSetsHasSignal) {
  EXPECT_EQ(sc_audio_bridge_check_permission(), 2);
  EXPECT_TRUE(sc_audio_bridge_request_permission());
  ASSERT_TRUE(capture.start().has_value());
  {
    tervanholt::testing::TonePlayer tone(sink, 0.5f);
    ASSERT_TRUE(eventually([&] { return has_signal.load(); }));
    // Stopped while the tone still plays, so the stop has to end a live stream.
    capture.stop();
  }
  const auto got = buffered(*mixer, tervanholt::audio::SYSTEM_SOURCE);
  ASSERT_EQ(got.size() % 2, 0u);
  float peak = 0;
  for (float x : got) peak = std::max(peak, std::abs(x));
  // The tone is played at 0.5. The bounds allow small deviations but not a halved or doubled
  // level.
  EXPECT_GT(peak, 0.4f);
  EXPECT_LE(peak, 0.51f);
  EXPECT_TRUE(reporter->messages().empty());  // the stop was confirmed
  // Nothing arrives after stop.
  {
    tervanholt::testing::TonePlayer tone(sink, 0.5f);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(buffered(*mixer, tervanholt::audio::SYSTEM_SOURCE).size(), got.size());
}

TEST_F(PulseSystemAudio, SilenceLeavesHasSignalClear) {
  ASSERT_TRUE(capture.start().has_value());
  tervanholt::testing::TonePlayer silence(sink, 0.0f);
  // A silent stream still delivers buffers. Waiting for 9600 floats, 4800 stereo frames, shows
  // that the flag stays clear with data coming in, not for lack of it.
  ASSERT_TRUE(eventually([&] { return buffered(*mixer, tervanholt::audio::SYSTEM_SOURCE).size() >= 9600; }));
  capture.stop();
  EXPECT_FALSE(has_signal.load());
}

TEST_F(PulseSystemAudio, TheBridgeRestartsOnASecondStartAndConfirmsItsStops) {
  struct Counter {
    std::atomic<int> calls{0};
    // The bridge takes a plain function pointer, so the counter travels as the context. Empty
    // buffers are not counted.
    static void callback(const float*, std::uint32_t count, void* context) {
      if (count > 0) ++static_cast<Counter*>(context)->calls;
    }
  } first, second;
  tervanholt::testing::TonePlayer tone(sink, 0.5f);
  sc_audio_bridge_start(Counter::callback, &first);
  ASSERT_TRUE(eventually([&] { return first.calls > 0; }));
  sc_audio_bridge_start(Counter::callback, &second);
  // Read as soon as the second start returns: from here on the first callback must not run again,
  // and the final check compares against this number.
  const int first_calls = first.calls;
  ASSERT_TRUE(eventually([&] { return second.calls > 0; }));
  EXPECT_TRUE(sc_audio_bridge_stop());
  EXPECT_TRUE(sc_audio_bridge_stop());
  const int second_calls = second.calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.calls, first_calls);
  EXPECT_EQ(second.calls, second_calls);
}

TEST(SystemAudioPermission, IsGrantedWithoutAsking) {
  // Nothing gates recording what is played here; a missing server is the
  // capture's to report once it runs.
  EXPECT_EQ(sc_audio_bridge_check_permission(), 2);
  EXPECT_TRUE(sc_audio_bridge_request_permission());
}

TEST(ServerWatchWithoutServer, KnowsNoDefaultsAndSaysWhy) {
  tervanholt::pulse::ServerWatch watch("Tervanholt test watch", "unix:/nonexistent/tervanholt-no-server");
  // A failed connection counts as a first answer too, so this is true although there is no server
  // to reach.
  ASSERT_TRUE(watch.wait_first_answer(5s));
  EXPECT_FALSE(watch.current().has_value());
  EXPECT_EQ(watch.unreachable(), "Connection refused");
}

}  // namespace
