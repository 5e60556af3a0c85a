// Behaviour across a sound server that goes away and comes back, on a daemon
// of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "audio/capture_errors.h"
#include "audio/microphone_capture.h"
#include "audio/system_audio_capture.h"
#include "base/clock.h"
#include "bridges/screen_capture_audio/audio_bridge.h"
#include "bridges/screen_capture_audio/pulse_monitor_backend.h"
#include "bridges/screen_capture_audio/pulse_server_watch.h"
#include "support/private_daemon.h"
#include "support/requirement.h"
#include "support/socket_relay.h"
#include "support/tone_player.h"

namespace {

using namespace std::chrono_literals;
using tervanholt::test_support::PrivateDaemon;

using tervanholt::test_support::eventually;

using tervanholt::test_support::SoundServer;

// Starts `daemon`; where its server is not installed the test fails in CI and
// is skipped elsewhere.
#define START_DAEMON(daemon)                                                                                 \
  do {                                                                                                       \
    REQUIRE_AVAILABLE(PrivateDaemon::available((daemon).kind()),                                             \
                      tervanholt::test_support::name_of((daemon).kind()), "scripts/packages-test.txt");      \
    ASSERT_TRUE((daemon).start());                                                                           \
  } while (0)

class PrivateDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { START_DAEMON(daemon); }
  PrivateDaemon daemon;
};

// Devices come and go the same way on either sound server.
class DeviceChanges : public ::testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override { START_DAEMON(daemon); }
  PrivateDaemon daemon{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servers, DeviceChanges, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         [](const auto& info) { return std::string(tervanholt::test_support::name_of(info.param)); });

TEST_P(DeviceChanges, TheWatchFollowsTheDefaultsAndSaysWhenTheServerIsGone) {
  tervanholt::pulse::ServerWatch watch("Tervanholt test watch", daemon.server());
  ASSERT_TRUE(watch.wait_first_answer(5s));
  auto defaults_are = [&](std::optional<std::string> input, std::optional<std::string> output) {
    return eventually([&] {
      auto d = watch.current();
      if (!d) return false;
      return (d->input ? std::optional<std::string>(d->input->name) : std::nullopt) == input && d->output_monitor == output;
    });
  };
  EXPECT_TRUE(defaults_are("microphone", "speakers.monitor"));
  EXPECT_EQ(watch.unreachable(), std::nullopt);
  ASSERT_TRUE(daemon.load_sink("headset"));
  ASSERT_TRUE(daemon.set_default_sink("headset"));
  EXPECT_TRUE(defaults_are("microphone", "headset.monitor"));
  ASSERT_TRUE(daemon.unload("headset"));
  EXPECT_TRUE(defaults_are("microphone", "speakers.monitor"));
  // Without the microphone only the speakers' monitor is left: no input device.
  ASSERT_TRUE(daemon.unload("microphone"));
  EXPECT_TRUE(defaults_are(std::nullopt, "speakers.monitor"));
  ASSERT_TRUE(daemon.load_microphone());
  EXPECT_TRUE(defaults_are("microphone", "speakers.monitor"));
  ASSERT_TRUE(daemon.unload("speakers"));
  // PipeWire stands a dummy output in for the last one, after a moment or at
  // once: the watch may never see the moment without one.
  EXPECT_TRUE(eventually([&] {
    auto d = watch.current();
    if (!d || !d->input || d->input->name != "microphone") return false;
    return !d->output_monitor || (daemon.kind() == SoundServer::PipeWire && d->output_monitor == "auto_null.monitor");
  }));

  daemon.stop();
  EXPECT_TRUE(eventually([&] { return !watch.current() && watch.unreachable(); }));
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(defaults_are("microphone", "speakers.monitor"));
  EXPECT_EQ(watch.unreachable(), std::nullopt);
}

// The watch's connection stops hearing from the server (the relay holds what
// the server sends it): once its view was read and the pause passed, a new
// connection finds the new default, and the watch takes a new connection of
// its own, which hears again. An unread watch asks nothing.
TEST_P(DeviceChanges, AWatchThatStoppedHearingFindsTheDefaultOverANewConnection) {
  using tervanholt::pulse::ServerWatch;
  tervanholt::test_support::SocketRelay relay(daemon.server());
  ASSERT_FALSE(relay.server().empty());
  auto clock = std::make_shared<tervanholt::base::ManualClock>();
  ServerWatch watch("Tervanholt test watch", relay.server(), clock);
  const auto output_is = [&](const std::string& monitor) {
    return eventually([&] {
      auto d = watch.current();
      return d && d->output_monitor == monitor;
    });
  };
  // Lets the watcher reach the end of its pause, and waits until it has
  // looked and waits again: a look still asking when the relay holds its
  // replies would wait out the server's time-outs.
  const auto look = [&] {
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(ServerWatch::kRecheckInterval);
    ASSERT_TRUE(clock->await_waiters(1));
  };
  ASSERT_TRUE(output_is("speakers.monitor"));
  ASSERT_TRUE(daemon.load_sink("headset"));
  EXPECT_TRUE(output_is("speakers.monitor"));
  ASSERT_EQ(relay.accepted(), 1u);
  // Read since the start: a look, which agrees with the view.
  look();
  ASSERT_EQ(relay.accepted(), 2u);

  relay.hold_replies();
  ASSERT_TRUE(daemon.set_default_sink("headset"));
  // Unread since that look: no new connection.
  look();
  EXPECT_EQ(relay.accepted(), 2u);
  auto stale = watch.current();
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->output_monitor, "speakers.monitor");
  EXPECT_EQ(stale->input->name, "microphone");

  // The look's connection, then the watch's new one.
  look();
  EXPECT_EQ(relay.accepted(), 4u);
  EXPECT_TRUE(output_is("headset.monitor"));
  EXPECT_EQ(watch.current()->input->name, "microphone");
  EXPECT_EQ(watch.unreachable(), std::nullopt);
  ASSERT_TRUE(daemon.set_default_sink("speakers"));
  EXPECT_TRUE(output_is("speakers.monitor"));
}

// Collects what a capture delivers (whether any sample was loud, how many
// arrived) and what it tells of its sound server's outages.
struct Received {
  std::mutex mutex;
  std::size_t samples = 0;
  std::size_t loud = 0;  // samples above a whisper
  std::vector<bool> outages;
  std::vector<std::size_t> samples_at_outages;  // what had arrived at each report
  tervanholt::audio::SampleSink sink() {
    return [this](std::span<const float> s) {
      std::lock_guard lock(mutex);
      samples += s.size();
      for (float x : s) {
        loud += std::fabs(x) > 0.01f;
        peak = std::max(peak, std::fabs(x));
      }
    };
  }
  tervanholt::audio::OutageSink outage() {
    return [this](bool out) {
      std::lock_guard lock(mutex);
      outages.push_back(out);
      samples_at_outages.push_back(samples);
    };
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::size_t loud_count() {
    std::lock_guard lock(mutex);
    return loud;
  }
  std::vector<bool> outage_reports() {
    std::lock_guard lock(mutex);
    return outages;
  }
  std::vector<std::size_t> samples_at_outage_reports() {
    std::lock_guard lock(mutex);
    return samples_at_outages;
  }
  // The loudest sample that arrives within `window` from now.
  float peak_over(std::chrono::milliseconds window) {
    {
      std::lock_guard lock(mutex);
      peak = 0;
    }
    std::this_thread::sleep_for(window);
    std::lock_guard lock(mutex);
    return peak;
  }
  float peak = 0;
};

// Speaks into the daemon's pipe source in 20 ms blocks until destroyed,
// opening the pipe again whenever the daemon (and its pipe) went away.
class Speaker {
 public:
  explicit Speaker(std::string pipe) : thread_([this, pipe = std::move(pipe)] { run(pipe); }) {
    // A pipe whose daemon went away fails the write instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Speaker() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& pipe) {
    const std::vector<std::int16_t> block(960, 8000);
    while (!stop_) {
      const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      while (!stop_ && write(fd, block.data(), block.size() * sizeof(std::int16_t)) >= 0) std::this_thread::sleep_for(20ms);
      close(fd);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A started microphone capture on `daemon` that delivers into `received`.
std::unique_ptr<tervanholt::audio::MicrophoneCapture> started_microphone(const PrivateDaemon& daemon,
                                                                         Received& received) {
  auto capture = std::make_unique<tervanholt::audio::MicrophoneCapture>(
      tervanholt::audio::MicrophoneCapture::Options{.server = daemon.server()});
  capture->set_sink(received.sink());
  capture->set_outage_sink(received.outage());
  EXPECT_TRUE(capture->start().has_value());
  return capture;
}

std::vector<std::string> drain_capture_errors() {
  std::vector<std::string> out;
  while (auto text = tervanholt::audio::CAPTURE_ERRORS().pop()) out.push_back(*text);
  return out;
}

TEST_F(PrivateDaemonTest, TheMicrophoneReconnectsAfterAServerRestartAndTellsOfTheOutage) {
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash" : "orderly stop");
    tervanholt::audio::CAPTURE_ERRORS().clear();
    Received received;
    auto capture = started_microphone(daemon, received);
    {
      Speaker speaker(daemon.microphone_pipe());
      ASSERT_TRUE(eventually([&] { return received.loud_count() > 0; }));
      if (crash) daemon.crash();
      else daemon.stop();
      ASSERT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true}; }));
      const auto during = received.total();
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(received.outage_reports(), std::vector<bool>{true});
      EXPECT_EQ(received.total(), during);  // nothing arrives meanwhile
      ASSERT_TRUE(daemon.start());
      const auto loud_before = received.loud_count();
      // Back within about a second of the server, and speaking again.
      ASSERT_TRUE(eventually([&] { return received.loud_count() > loud_before; }, 10s));
      EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false}; }));
      // Back before the first buffer of the new stream, however late the
      // capture thread wakes up to it.
      const auto at = received.samples_at_outage_reports();
      ASSERT_EQ(at.size(), 2u);
      EXPECT_EQ(at[1], at[0]);
    }
    capture->stop();
    const auto errors = drain_capture_errors();
    // One error for the loss, worded as a lost server whichever step noticed
    // it first (the stream may have been ready a moment only).
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("Microphone capture failed: RecordingFailed(\"Lost the connection to the sound server: ", 0),
              0u)
        << errors[0];
  }
}

TEST_F(PrivateDaemonTest, AMicrophoneStartedWithoutServerSaysSoAndRecordsOnceItComes) {
  daemon.stop();
  tervanholt::audio::CAPTURE_ERRORS().clear();
  Received received;
  auto capture = started_microphone(daemon, received);
  ASSERT_TRUE(eventually([] { return tervanholt::audio::CAPTURE_ERRORS().size() > 0; }));
  std::this_thread::sleep_for(1500ms);  // more tries: still one error
  ASSERT_TRUE(daemon.start());
  {
    Speaker speaker(daemon.microphone_pipe());
    EXPECT_TRUE(eventually([&] { return received.loud_count() > 0; }));
  }
  EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false}; }));
  capture->stop();
  const auto errors = drain_capture_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Microphone capture failed: InitializationError(\"Cannot connect to the sound server: ", 0),
            0u)
      << errors[0];
}

TEST_P(DeviceChanges, AnUnpluggedMicrophoneIsReportedOnceAndRecordedAgainWhenItComesBack) {
  tervanholt::audio::CAPTURE_ERRORS().clear();
  Received received;
  auto capture = started_microphone(daemon, received);
  {
    Speaker speaker(daemon.microphone_pipe());
    ASSERT_TRUE(eventually([&] { return received.loud_count() > 0; }));
    ASSERT_TRUE(daemon.unload("microphone"));
    ASSERT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true}; }));
    const auto during = received.total();
    std::this_thread::sleep_for(1500ms);  // tries (only the speakers' monitor is left) add nothing
    EXPECT_EQ(received.total(), during);
    EXPECT_EQ(received.outage_reports(), std::vector<bool>{true});
    // The same device plugged back in, under the same name.
    ASSERT_TRUE(daemon.load_microphone());
    const auto loud_before = received.loud_count();
    ASSERT_TRUE(eventually([&] { return received.loud_count() > loud_before; }, 10s));
    EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false}; }));
  }
  capture->stop();
  const auto errors = drain_capture_errors();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Microphone stream error: the input device is no longer available (", 0), 0u) << errors[0];
}

// The bridge on this test's daemon, behind the capture's function table.
std::shared_ptr<tervanholt::sc_bridge::AudioBridge>* TEST_BRIDGE = nullptr;
const tervanholt::audio::ScreenCaptureBridge kTestBridgeTable{
    [](sc_audio_bridge_callback cb, void* ctx) { (*TEST_BRIDGE)->start(cb, ctx); },
    [] { return (*TEST_BRIDGE)->stop(); },
    [] { return true; },
    []() -> std::int32_t { return 2; },
    [] { return true; },
    [](char* detail, std::uint32_t size) -> std::int32_t {
      const auto status = (*TEST_BRIDGE)->status();
      if (detail && size) std::snprintf(detail, size, "%s", status.detail.c_str());
      return status.state;
    },
};

TEST_F(PrivateDaemonTest, SystemAudioReconnectsAfterAServerRestartAndTellsOfTheOutage) {
  auto bridge = tervanholt::sc_bridge::AudioBridge::create(
      std::make_shared<tervanholt::sc_bridge::PulseMonitorBackend>(daemon.server()), tervanholt::base::system_clock());
  TEST_BRIDGE = &bridge;
  tervanholt::audio::CAPTURE_ERRORS().clear();
  Received received;
  {
    tervanholt::audio::SystemAudioCapture capture(kTestBridgeTable);
    capture.set_sink(received.sink());
    capture.set_outage_sink(received.outage());
    ASSERT_TRUE(capture.start().has_value());
    ASSERT_TRUE(eventually([&] { return bridge->status().state == SC_AUDIO_BRIDGE_RUNNING; }));
    daemon.crash();
    ASSERT_TRUE(eventually([] { return tervanholt::audio::CAPTURE_ERRORS().size() > 0; }));
    // The loss is queued a moment before the outage sink hears of it.
    EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true}; }));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(eventually([&] { return bridge->status().state == SC_AUDIO_BRIDGE_RUNNING; }, 10s));
    EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false}; }));
    // The speakers' monitor delivers again.
    const auto back = received.total();
    EXPECT_TRUE(eventually([&] { return received.total() > back; }));
    capture.stop();
  }
  TEST_BRIDGE = nullptr;
  const auto errors = drain_capture_errors();
  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors.back());
  EXPECT_EQ(
      errors[0].rfind("System audio capture failed: RecordingFailed(\"Lost the connection to the sound server: ", 0), 0u)
      << errors[0];
}

// Speakers play a loud tone and a headset a soft one, each ending with its
// device (as a call in a headset would), so the level tells which is recorded.
TEST_P(DeviceChanges, SystemAudioFollowsTheDefaultOutputAndOutlivesItsRemoval) {
  auto bridge = tervanholt::sc_bridge::AudioBridge::create(
      std::make_shared<tervanholt::sc_bridge::PulseMonitorBackend>(daemon.server()), tervanholt::base::system_clock());
  TEST_BRIDGE = &bridge;
  tervanholt::audio::CAPTURE_ERRORS().clear();
  ASSERT_TRUE(daemon.load_sink("headset"));
  using tervanholt::test_support::Tone;
  using tervanholt::test_support::TonePlayer;
  TonePlayer speakers_tone(Tone{daemon.server(), "speakers", 440.0, 0.5f, true});
  TonePlayer headset_tone(Tone{daemon.server(), "headset", 440.0, 0.2f, true});
  Received received;
  const auto recording = [&](float level) {
    return eventually([&] {
      const float peak = received.peak_over(300ms);
      return peak > level - 0.05f && peak < level + 0.05f;
    });
  };
  {
    tervanholt::audio::SystemAudioCapture capture(kTestBridgeTable);
    capture.set_sink(received.sink());
    capture.set_outage_sink(received.outage());
    ASSERT_TRUE(capture.start().has_value());
    EXPECT_TRUE(recording(0.5f));
    // Another default: followed at once, nothing to report.
    ASSERT_TRUE(daemon.set_default_sink("headset"));
    EXPECT_TRUE(recording(0.2f));
    EXPECT_EQ(tervanholt::audio::CAPTURE_ERRORS().size(), 0u);
    EXPECT_TRUE(received.outage_reports().empty());
    // The headset unplugged: the speakers are the default again.
    ASSERT_TRUE(daemon.unload("headset"));
    EXPECT_TRUE(recording(0.5f));
    EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false}; }));
    // The last output removed, then a dock's plugged in. PulseAudio then has
    // no output for a while; PipeWire stands a dummy one in, which the dock's
    // arrival removes (one more loss, unless the change of default comes first).
    ASSERT_TRUE(daemon.unload("speakers"));
    if (daemon.kind() == SoundServer::PulseAudio) {
      EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false, true}; }));
      const auto during = received.total();
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(received.total(), during);
    } else {
      EXPECT_TRUE(
          eventually([&] { return received.outage_reports() == std::vector<bool>{true, false, true, false}; }));
    }
    ASSERT_TRUE(daemon.load_sink("dock"));
    TonePlayer dock_tone(Tone{daemon.server(), "dock", 440.0, 0.35f, true});
    EXPECT_TRUE(recording(0.35f));
    EXPECT_EQ(received.outage_reports().back(), false);
    capture.stop();
  }
  TEST_BRIDGE = nullptr;
  const auto errors = drain_capture_errors();
  // One per loss.
  if (daemon.kind() == SoundServer::PulseAudio) {
    EXPECT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  } else {
    EXPECT_TRUE(errors.size() == 2u || errors.size() == 3u) << ::testing::PrintToString(errors);
  }
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind("System audio stream error: the output device is no longer available (", 0), 0u) << e;
  }
}

TEST_F(PrivateDaemonTest, AFrozenServerGivesBothCapturesAnErrorNamingIt) {
  auto bridge = tervanholt::sc_bridge::AudioBridge::create(
      std::make_shared<tervanholt::sc_bridge::PulseMonitorBackend>(daemon.server()), tervanholt::base::system_clock());
  TEST_BRIDGE = &bridge;
  tervanholt::audio::CAPTURE_ERRORS().clear();
  daemon.freeze();
  {
    tervanholt::audio::MicrophoneCapture microphone({.server = daemon.server()});
    tervanholt::audio::SystemAudioCapture system(kTestBridgeTable);
    ASSERT_TRUE(microphone.start().has_value());
    ASSERT_TRUE(system.start().has_value());
    // Each gives up on the server after its start time-out (5 s).
    EXPECT_TRUE(eventually([] { return tervanholt::audio::CAPTURE_ERRORS().size() >= 2; }, 15s));
    daemon.thaw();
    microphone.stop();
    system.stop();
  }
  TEST_BRIDGE = nullptr;
  auto errors = drain_capture_errors();
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  const std::string why = "the sound server did not answer in time";
  EXPECT_EQ(errors[0], "Microphone capture failed: InitializationError(\"Cannot connect to the sound server: " + why + "\")");
  EXPECT_EQ(errors[1], "System audio capture failed: InitializationError(\"Cannot connect to the sound server: " + why + "\")");
}

struct Counter {
  std::atomic<int> calls{0};
  static void callback(const float*, std::uint32_t count, void* context) {
    if (count > 0) ++static_cast<Counter*>(context)->calls;
  }
};

TEST_F(PrivateDaemonTest, TheBridgeStopsCleanlyAfterTheServerWentAwayAndReconnectsLater) {
  auto bridge = tervanholt::sc_bridge::AudioBridge::create(
      std::make_shared<tervanholt::sc_bridge::PulseMonitorBackend>(daemon.server()), tervanholt::base::system_clock());
  Counter first;
  bridge->start(Counter::callback, &first);
  ASSERT_TRUE(eventually([&] { return first.calls > 0; }));
  daemon.stop();
  EXPECT_TRUE(eventually([&] { return bridge->status().state == SC_AUDIO_BRIDGE_SERVER_LOST; }));
  EXPECT_TRUE(bridge->stop());

  ASSERT_TRUE(daemon.start());
  Counter second;
  bridge->start(Counter::callback, &second);
  EXPECT_TRUE(eventually([&] { return second.calls > 0; }));
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_RUNNING);
  EXPECT_TRUE(bridge->stop());
}

}  // namespace
