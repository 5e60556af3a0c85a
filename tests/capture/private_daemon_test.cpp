// Behaviour across a sound server that goes away and comes back, on a daemon
// of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "audio/capture_errors.h"
#include "audio/microphone_capture.h"
#include "audio/pulse_default_input.h"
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

TEST_F(PrivateDaemonTest, AServerThatGoesAwayGivesOneMicrophoneStreamError) {
  tervanholt::audio::CAPTURE_ERRORS().clear();
  std::atomic<int> buffers{0};
  tervanholt::audio::MicrophoneCapture capture({.server = daemon.server()});
  capture.set_sink([&](std::span<const float>) { ++buffers; });
  ASSERT_TRUE(capture.start().has_value());
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::int16_t> samples(960, 1000);
    const int fd = open(daemon.microphone_pipe().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] auto n = write(fd, samples.data(), samples.size() * sizeof(std::int16_t));
      close(fd);
    }
    std::this_thread::sleep_for(20ms);
    return buffers > 0;
  }));
  daemon.stop();
  ASSERT_TRUE(eventually([] { return tervanholt::audio::CAPTURE_ERRORS().size() > 0; }));
  std::this_thread::sleep_for(200ms);
  capture.stop();
  ASSERT_EQ(tervanholt::audio::CAPTURE_ERRORS().size(), 1u);
  const auto text = tervanholt::audio::CAPTURE_ERRORS().pop().value();
  EXPECT_EQ(text.rfind("Microphone stream error: ", 0), 0u) << text;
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
  EXPECT_TRUE(bridge->stop());
  EXPECT_EQ(tervanholt::sc_bridge::check_server_for_sink(daemon.server()), 0);

  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(tervanholt::sc_bridge::check_server_for_sink(daemon.server()), 2);
  Counter second;
  bridge->start(Counter::callback, &second);
  EXPECT_TRUE(eventually([&] { return second.calls > 0; }));
  EXPECT_TRUE(bridge->stop());
}

}  // namespace
