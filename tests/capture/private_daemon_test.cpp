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
#include "audio/pulse_default_input.h"
#include "audio/system_audio_capture.h"
#include "base/clock.h"
#include "bridges/screen_capture_audio/audio_bridge.h"
#include "bridges/screen_capture_audio/pulse_monitor_backend.h"
#include "support/private_daemon.h"

namespace {

using namespace std::chrono_literals;
using tervanholt::test_support::PrivateDaemon;

using tervanholt::test_support::eventually;

class PrivateDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateDaemon::available()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "pulseaudio is not installed (scripts/packages.txt)";
      GTEST_SKIP() << "pulseaudio is not installed";
    }
    ASSERT_TRUE(daemon.start());
  }
  PrivateDaemon daemon;
};

TEST_F(PrivateDaemonTest, TheDefaultInputIsFollowedAcrossAServerRestart) {
  tervanholt::audio::PulseDefaultInput watcher(daemon.server());
  ASSERT_TRUE(eventually([&] {
    auto d = watcher.current();
    return d && d->name == "microphone";
  }));
  daemon.stop();
  EXPECT_TRUE(eventually([&] { return !watcher.current().has_value(); }));
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(eventually([&] {
    auto d = watcher.current();
    return d && d->name == "microphone";
  }));
}

// Collects what a capture delivers (whether any sample was loud, how many
// arrived) and what it tells of its sound server's outages.
struct Received {
  std::mutex mutex;
  std::size_t samples = 0;
  std::size_t loud = 0;  // samples above a whisper
  std::vector<bool> outages;
  tervanholt::audio::SampleSink sink() {
    return [this](std::span<const float> s) {
      std::lock_guard lock(mutex);
      samples += s.size();
      for (float x : s) loud += std::fabs(x) > 0.01f;
    };
  }
  tervanholt::audio::OutageSink outage() {
    return [this](bool out) {
      std::lock_guard lock(mutex);
      outages.push_back(out);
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
    tervanholt::audio::MicrophoneCapture capture({.server = daemon.server()});
    capture.set_sink(received.sink());
    capture.set_outage_sink(received.outage());
    ASSERT_TRUE(capture.start().has_value());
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
    }
    capture.stop();
    const auto errors = drain_capture_errors();
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors.back());
    EXPECT_EQ(errors[0].rfind("Microphone capture failed: RecordingFailed(\"Lost the connection to the sound server: ", 0),
              0u)
        << errors[0];
  }
}

TEST_F(PrivateDaemonTest, AMicrophoneStartedWithoutServerSaysSoAndRecordsOnceItComes) {
  daemon.stop();
  tervanholt::audio::CAPTURE_ERRORS().clear();
  Received received;
  tervanholt::audio::MicrophoneCapture capture({.server = daemon.server()});
  capture.set_sink(received.sink());
  capture.set_outage_sink(received.outage());
  ASSERT_TRUE(capture.start().has_value());
  ASSERT_TRUE(eventually([] { return tervanholt::audio::CAPTURE_ERRORS().size() > 0; }));
  std::this_thread::sleep_for(1500ms);  // more tries: still one error
  ASSERT_TRUE(daemon.start());
  {
    Speaker speaker(daemon.microphone_pipe());
    EXPECT_TRUE(eventually([&] { return received.loud_count() > 0; }));
  }
  EXPECT_TRUE(eventually([&] { return received.outage_reports() == std::vector<bool>{true, false}; }));
  capture.stop();
  const auto errors = drain_capture_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Microphone capture failed: InitializationError(\"Cannot connect to the sound server: ", 0),
            0u)
      << errors[0];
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
    EXPECT_EQ(received.outage_reports(), std::vector<bool>{true});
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
