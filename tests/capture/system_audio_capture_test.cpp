// SystemAudioCapture against a scripted bridge: permission codes, buffers and
// the bridge's stop answers.
#include "audio/system_audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error_reporter.h"
#include "log_capture.h"

namespace {

using tervanholt::audio::RecordingError;
using tervanholt::audio::ScreenCaptureBridge;
using tervanholt::audio::SystemAudioCapture;
using tervanholt::testing::LogCapture;

// The scripted bridge behind the function table (one per test process at a time).
struct FakeBridge {
  std::mutex mutex;
  bool available = true;
  std::int32_t permission = 2;
  bool stop_confirms = true;
  int starts = 0;
  int stops = 0;
  sc_audio_bridge_callback callback = nullptr;
  void* context = nullptr;

  void deliver(const std::vector<float>& samples) {
    sc_audio_bridge_callback cb;
    void* ctx;
    {
      std::lock_guard lock(mutex);
      cb = callback;
      ctx = context;
    }
    ASSERT_NE(cb, nullptr);
    cb(samples.data(), static_cast<std::uint32_t>(samples.size()), ctx);
  }
  int start_count() {
    std::lock_guard lock(mutex);
    return starts;
  }
};
FakeBridge* FAKE = nullptr;

const ScreenCaptureBridge kFakeTable{
    [](sc_audio_bridge_callback cb, void* ctx) {
      std::lock_guard lock(FAKE->mutex);
      ++FAKE->starts;
      FAKE->callback = cb;
      FAKE->context = ctx;
    },
    [] {
      std::lock_guard lock(FAKE->mutex);
      ++FAKE->stops;
      return FAKE->stop_confirms;
    },
    [] { return FAKE->available; },
    [] { return FAKE->permission; },
    [] { return FAKE->permission == 2; },
};

class SystemCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    FAKE = &fake;
    tervanholt::base::set_error_reporter(reporter);
  }
  void TearDown() override { FAKE = nullptr; }

  // Waits (bounded) until the capture thread has started the bridge.
  void await_bridge_start() {
    for (int i = 0; i < 500 && fake.start_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fake.start_count(), 1);
  }

  FakeBridge fake;
  std::shared_ptr<tervanholt::base::RecordingErrorReporter> reporter =
      std::make_shared<tervanholt::base::RecordingErrorReporter>();
  LogCapture log{"tervanholt_lib::audio::macos"};
  std::mutex received_mutex;
  std::vector<float> received;
  tervanholt::audio::SampleSink sink = [this](std::span<const float> s) {
    std::lock_guard lock(received_mutex);
    received.insert(received.end(), s.begin(), s.end());
  };
};

TEST_F(SystemCapture, RefusalsNeverStartTheBridge) {
  struct Case {
    bool available;
    std::int32_t code;
    RecordingError::Kind kind;
  } cases[] = {
      {true, 1, RecordingError::Kind::PermissionDeniedSystemAudio},
      {true, 0, RecordingError::Kind::SystemAudioUnavailable},
      {false, 2, RecordingError::Kind::SystemAudioUnavailable},
  };
  for (const auto& c : cases) {
    fake.available = c.available;
    fake.permission = c.code;
    SystemAudioCapture capture(kFakeTable);
    auto r = capture.start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    // Not running: a second try gives the same refusal, not AlreadyRecording.
    EXPECT_EQ(capture.start().error().kind, c.kind);
  }
  EXPECT_EQ(fake.start_count(), 0);
  EXPECT_EQ(RecordingError::simple(RecordingError::Kind::PermissionDeniedSystemAudio).message(),
            "Permission denied for system audio");
}

TEST_F(SystemCapture, AnyOtherCodeCountsAsGranted) {
  fake.permission = 7;
  SystemAudioCapture capture(kFakeTable);
  EXPECT_TRUE(capture.start().has_value());
  await_bridge_start();
  capture.stop();
}

TEST_F(SystemCapture, BuffersReachTheSinkUntilStopAndStartTwiceIsRefused) {
  SystemAudioCapture capture(kFakeTable);
  capture.set_sink(sink);
  ASSERT_TRUE(capture.start().has_value());
  EXPECT_EQ(capture.start().error().kind, RecordingError::Kind::AlreadyRecording);
  await_bridge_start();
  fake.deliver({0.1f, 0.2f});
  fake.deliver({});
  EXPECT_EQ(received, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_TRUE(capture.stop().has_value());
  EXPECT_TRUE(capture.stop().has_value());
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(log.count("PulseAudio system audio capture stopped"), 3u);  // thread, then each stop()
  EXPECT_TRUE(reporter->messages().empty());
}

TEST_F(SystemCapture, AnUnconfirmedStopKeepsTheContextClosedAndReportsIt) {
  fake.stop_confirms = false;
  SystemAudioCapture capture(kFakeTable);
  capture.set_sink(sink);
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  capture.stop();
  // The bridge might still call with the old context: it stays valid and closed.
  fake.deliver({0.5f, 0.5f});
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(log.count("PulseAudio did not confirm the stream stopped; bridge context kept alive (closed)"), 1u);
  auto messages = reporter->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, "PulseAudio stop not confirmed; bridge context leaked instead of freed");
  EXPECT_EQ(messages[0].level, tervanholt::base::ReportLevel::Warning);
}

TEST_F(SystemCapture, TheCallbackIgnoresEmptyAndNullInput) {
  SystemAudioCapture capture(kFakeTable);
  capture.set_sink(sink);
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  const float one[] = {1.0f};
  tervanholt::audio::system_audio_callback(nullptr, 4, fake.context);
  tervanholt::audio::system_audio_callback(one, 0, fake.context);
  tervanholt::audio::system_audio_callback(one, 1, nullptr);
  EXPECT_TRUE(received.empty());
  capture.stop();
}

}  // namespace
