// SystemAudioCapture against a scripted bridge: permission codes, buffers and
// the bridge's stop answers.
#include "audio/system_audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture_errors.h"
#include "base/clock.h"
#include "base/error_reporter.h"
#include "support/eventually.h"
#include "log_capture.h"

namespace {

using tervanholt::audio::RecordingError;
using tervanholt::audio::ScreenCaptureBridge;
using tervanholt::audio::SystemAudioCapture;
using tervanholt::testing::LogCapture;

// The scripted bridge behind the function table (one per test process at a time).
struct FakeBridge {
  // Guards the counters, the callback with its context, and the state with its detail: the capture
  // thread uses them through the table while the test thread scripts and reads them.
  std::mutex mutex;
  bool available = true;
  // The tests below use 1 for denied, 0 for unavailable and 2 for granted; another code, such as
  // 7, also lets the capture start. Set it before start(), as the table reads it without the lock.
  std::int32_t permission = 2;
  bool stop_confirms = true;
  int starts = 0;
  int stops = 0;
  // Stays set after a stop, so a test can play a bridge that calls back late with the old context.
  sc_audio_bridge_callback callback = nullptr;
  void* context = nullptr;
  // A new start does not reset this: a restarted session sees the same state until the test
  // scripts another.
  std::int32_t state = SC_AUDIO_BRIDGE_RUNNING;
  std::string detail;
  // Tells polls() that the capture thread has looked at the bridge again.
  int status_calls = 0;
  int status_call_count() {
    std::lock_guard lock(mutex);
    return status_calls;
  }

  // Both values change under one lock, so a poll cannot pair the new state with the old detail.
  void set_status(std::int32_t s, std::string d = {}) {
    std::lock_guard lock(mutex);
    state = s;
    detail = std::move(d);
  }

  // Runs the callback on the test's own thread, so its effects can be checked as soon as this
  // returns. The lock is released first, because a callback that reached back into the table would
  // otherwise block on it.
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
  int stop_count() {
    std::lock_guard lock(mutex);
    return stops;
  }
};
// The table's functions capture nothing, so they find the current test's bridge through this
// pointer. It has to be set for as long as a capture may call the table.
FakeBridge* FAKE = nullptr;

// The entries go by position: start, stop, availability, permission check, permission request,
// status.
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
    [](char* detail, std::uint32_t size) -> std::int32_t {
      std::lock_guard lock(FAKE->mutex);
      ++FAKE->status_calls;
      // snprintf cuts a long detail to the given size and still ends it with a zero.
      if (detail && size) std::snprintf(detail, size, "%s", FAKE->detail.c_str());
      return FAKE->state;
    },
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
    // start() can return before the bridge is started, hence the wait: 500 rounds of 10 ms, about
    // five seconds at most.
    for (int i = 0; i < 500 && fake.start_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one, so this helper fits only the first start of a test.
    ASSERT_EQ(fake.start_count(), 1);
  }

  FakeBridge fake;
  std::shared_ptr<tervanholt::base::RecordingErrorReporter> reporter =
      std::make_shared<tervanholt::base::RecordingErrorReporter>();
  LogCapture log{"tervanholt_lib::audio::macos"};
  // Guards `received` and, in the outage tests, `outages` as well.
  std::mutex received_mutex;
  std::vector<float> received;
  // Copies the samples, since the span only refers to the caller's buffer.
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
  // An empty buffer must neither add samples nor disturb the ones before it.
  fake.deliver({});
  EXPECT_EQ(received, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_TRUE(capture.stop().has_value());
  EXPECT_TRUE(capture.stop().has_value());
  // The second stop() succeeds without asking the bridge again.
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(log.count("PulseAudio system audio capture stopped"), 3u);  // thread, then each stop()
  EXPECT_TRUE(reporter->messages().empty());
}

// Freeing the context would leave the bridge with a dangling pointer if its stream were still
// alive. It is kept instead, drops what arrives, and the leak is told once in the log and once as
// a warning.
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
  // Spoils one argument per call and keeps the other two valid, so the three checks are tested
  // separately: no samples, a count of zero, no context.
  tervanholt::audio::system_audio_callback(nullptr, 4, fake.context);
  tervanholt::audio::system_audio_callback(one, 0, fake.context);
  tervanholt::audio::system_audio_callback(one, 1, nullptr);
  EXPECT_TRUE(received.empty());
  capture.stop();
}

// The capture's reconnection in virtual time: each poll of the bridge is one
// step of 50 ms.
class SystemCaptureOutage : public SystemCapture {
 protected:
  void SetUp() override {
    SystemCapture::SetUp();
    // The queue outlives a single test, so leftovers would be taken for errors of this one.
    tervanholt::audio::CAPTURE_ERRORS().clear();
    capture.set_sink(sink);
    capture.set_outage_sink([this](bool out) {
      std::lock_guard lock(received_mutex);
      outages.push_back(out);
    });
  }
  void TearDown() override {
    // The capture thread calls the bridge through FAKE, so it has to end before the base class
    // clears that pointer.
    capture.stop();
    SystemCapture::TearDown();
  }
  // Lets the capture thread make `n` polls.
  void polls(int n) {
    // Time moves only while the capture thread sleeps on the clock. A step is over when the thread
    // has read the status and sleeps again, so its reaction to that poll is complete before the
    // test looks. Twenty polls make one second.
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock->await_waiters(1));
      const int before = fake.status_call_count();
      clock->advance(std::chrono::milliseconds(50));
      ASSERT_TRUE(tervanholt::test_support::eventually(
          [&] { return fake.status_call_count() > before && clock->waiters() >= 1; }));
    }
  }
  // Empties the queue, so a call returns only the errors since the one before. outage_reports() in
  // contrast returns the whole history.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    while (auto t = tervanholt::audio::CAPTURE_ERRORS().pop()) out.push_back(*t);
    return out;
  }
  std::vector<bool> outage_reports() {
    std::lock_guard lock(received_mutex);
    return outages;
  }

  std::shared_ptr<tervanholt::base::ManualClock> clock = std::make_shared<tervanholt::base::ManualClock>();
  SystemAudioCapture capture{kFakeTable, clock};
  // Declared after the capture and so destroyed before it, which is one more reason for TearDown
  // to stop the capture: its outage sink writes here.
  std::vector<bool> outages;
};

TEST_F(SystemCaptureOutage, AnUnreachableServerIsReportedOnceAndTriedAgainEverySecond) {
  fake.set_status(SC_AUDIO_BRIDGE_NO_SERVER, "Connection refused");
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  polls(1);
  EXPECT_EQ(errors(), std::vector<std::string>{"System audio capture failed: InitializationError(\"Cannot connect to "
                                               "the sound server: Connection refused\")"});
  EXPECT_EQ(outage_reports(), std::vector<bool>{true});
  // With the poll before, this makes 20 polls, one second after the start.
  polls(19);
  EXPECT_EQ(fake.start_count(), 2);  // a new try after a second
  polls(40);
  // 60 polls are three seconds: the first start and one more after each second. The three failed
  // sessions were each stopped before the next start.
  EXPECT_EQ(fake.start_count(), 4);
  EXPECT_EQ(fake.stop_count(), 3);
  EXPECT_TRUE(errors().empty());  // one error for the whole outage
  EXPECT_EQ(outage_reports(), std::vector<bool>{true});

  // Running is not recording yet: the outage ends with the first buffer.
  fake.set_status(SC_AUDIO_BRIDGE_RUNNING);
  polls(3);
  EXPECT_EQ(outage_reports(), std::vector<bool>{true});
  fake.deliver({0.5f, 0.5f});
  EXPECT_EQ(outage_reports(), (std::vector<bool>{true, false}));
  // Held to the end of the test, so it must come after outage_reports(), which takes the same
  // mutex and would deadlock.
  std::lock_guard lock(received_mutex);
  EXPECT_EQ(received, (std::vector<float>{0.5f, 0.5f}));
}

TEST_F(SystemCaptureOutage, EachLossOfARunningServerIsReportedOnce) {
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  // Lets the capture see the bridge running. The failure that follows is then a lost connection
  // and not a failed start, and the two have different messages.
  polls(1);
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE(outage);
    fake.set_status(SC_AUDIO_BRIDGE_SERVER_LOST, "Connection terminated");
    polls(1);
    EXPECT_EQ(errors(), std::vector<std::string>{"System audio capture failed: RecordingFailed(\"Lost the connection "
                                                 "to the sound server: Connection terminated\")"});
    // A server back without its sinks yet: tried again quietly.
    fake.set_status(SC_AUDIO_BRIDGE_FAILED, "No default audio output device found");
    // 1.5 seconds, long enough for a new try. Its failure has another cause but belongs to the
    // outage already reported, so no second error is queued.
    polls(30);
    EXPECT_TRUE(errors().empty());
    fake.set_status(SC_AUDIO_BRIDGE_RUNNING);
    polls(1);  // running again: the next loss is a new outage
    fake.deliver({0.5f, 0.5f});
  }
  EXPECT_EQ(outage_reports(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(SystemCaptureOutage, NoDefaultOutputIsReportedOnceAndTriedAgainEverySecond) {
  fake.set_status(SC_AUDIO_BRIDGE_FAILED, "No default audio output device found");
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  polls(1);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "System audio capture failed: InitializationError(\"No default audio output device found\")"});
  EXPECT_EQ(outage_reports(), std::vector<bool>{true});
  polls(59);
  // 1 + 59 polls are three seconds, so three new tries follow the first start.
  EXPECT_EQ(fake.start_count(), 4);
  EXPECT_TRUE(errors().empty());
  // A sink plugged in: recorded from the next session on.
  fake.set_status(SC_AUDIO_BRIDGE_RUNNING);
  polls(1);
  fake.deliver({0.5f, 0.5f});
  EXPECT_EQ(outage_reports(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log.count("System audio capture is back"), 1u);
}

TEST_F(SystemCaptureOutage, ALostOutputIsAnOutageAtOnceAndTheNewDefaultFollowedAtOnce) {
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  polls(1);
  fake.deliver({0.5f, 0.5f});
  fake.set_status(SC_AUDIO_BRIDGE_OUTPUT_LOST, "the output device is no longer available (Entity killed)");
  polls(1);
  EXPECT_EQ(outage_reports(), std::vector<bool>{true});
  // The replacement session starts in the very poll that sees the loss, without the one-second
  // wait used for an unreachable server.
  EXPECT_EQ(fake.start_count(), 2);
  // The new session runs, and its first buffer takes a while: the outage
  // lasts until it comes.
  fake.set_status(SC_AUDIO_BRIDGE_RUNNING);
  polls(10);
  EXPECT_EQ(outage_reports(), std::vector<bool>{true});
  fake.deliver({0.25f, 0.25f});
  EXPECT_EQ(outage_reports(), (std::vector<bool>{true, false}));
  // The connection may yet break (a server shutting down) within a second
  // of the loss; past that, the loss is told as a lost output.
  EXPECT_TRUE(errors().empty());
  // With the 10 polls above, this is 19 polls or 950 ms after the loss. The next one completes the
  // second, and only then is the error queued.
  polls(9);
  EXPECT_TRUE(errors().empty());
  polls(1);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "System audio stream error: the output device is no longer available (Entity killed)"});
  // Reporting the loss late must not restart the session that is already recording.
  EXPECT_EQ(fake.start_count(), 2);
  {
    std::lock_guard lock(received_mutex);
    EXPECT_EQ(received, (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));
  }

  // A server that goes within the grace is a lost server, not a lost output,
  // and told once.
  fake.set_status(SC_AUDIO_BRIDGE_OUTPUT_LOST, "the output device is no longer available (Entity killed)");
  polls(1);
  EXPECT_EQ(fake.start_count(), 3);
  fake.set_status(SC_AUDIO_BRIDGE_FAILED, "No default audio output device found");
  // 250 ms into the new grace period, with no output to be found: still undecided between a lost
  // output and a lost server.
  polls(5);
  fake.set_status(SC_AUDIO_BRIDGE_NO_SERVER, "Connection terminated");
  // Runs well past the second after the loss, so a separate error for the lost output would have
  // appeared by now.
  polls(30);
  EXPECT_EQ(errors(), std::vector<std::string>{"System audio capture failed: RecordingFailed(\"Lost the connection "
                                               "to the sound server: Connection terminated\")"});
  // The last outage stays open, as no buffer came after it.
  EXPECT_EQ(outage_reports(), (std::vector<bool>{true, false, true}));
}

TEST_F(SystemCaptureOutage, EachLostOutputIsALossOfItsOwnEvenWithinTheGraceOfTheLast) {
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  polls(1);
  // A round takes three polls. The first loss is seen at poll 2 and the second at poll 5, inside
  // the first one's grace period.
  for (const char* gone : {"headset gone", "speakers gone"}) {
    fake.set_status(SC_AUDIO_BRIDGE_OUTPUT_LOST, gone);
    polls(1);
    fake.set_status(SC_AUDIO_BRIDGE_RUNNING);
    polls(2);
    fake.deliver({0.5f, 0.5f});
  }
  EXPECT_EQ(fake.start_count(), 3);
  EXPECT_EQ(outage_reports(), (std::vector<bool>{true, false, true, false}));
  // Poll 7 + 15 = 22, which is 20 polls after the first loss. Three more reach poll 25, the same
  // distance from the second, so the two errors come separately and in order.
  polls(15);  // a second after the first loss
  EXPECT_EQ(errors(), std::vector<std::string>{"System audio stream error: headset gone"});
  polls(3);
  EXPECT_EQ(errors(), std::vector<std::string>{"System audio stream error: speakers gone"});
}

TEST_F(SystemCaptureOutage, AChangedDefaultOutputIsFollowedAtOnceAndQuietly) {
  ASSERT_TRUE(capture.start().has_value());
  await_bridge_start();
  polls(1);
  // The detail names the new default's monitor. The capture goes by that name to tell a further
  // change from the one it already follows.
  fake.set_status(SC_AUDIO_BRIDGE_OUTPUT_CHANGED, "headset.monitor");
  polls(1);
  EXPECT_EQ(fake.stop_count(), 1);
  EXPECT_EQ(fake.start_count(), 2);
  EXPECT_EQ(log.count("The default output changed: following it to headset.monitor"), 1u);
  // A new session that still does not record it tries again at the usual pace.
  polls(18);
  EXPECT_EQ(fake.start_count(), 2);
  polls(2);
  EXPECT_EQ(fake.start_count(), 3);
  // Another new default is followed at once.
  fake.set_status(SC_AUDIO_BRIDGE_OUTPUT_CHANGED, "dock.monitor");
  polls(1);
  // No wait this time, although the last try was only one poll ago: the name is a new one.
  EXPECT_EQ(fake.start_count(), 4);
  fake.set_status(SC_AUDIO_BRIDGE_RUNNING);
  polls(1);
  EXPECT_TRUE(errors().empty());
  // Following a new default is not an outage, so neither an error nor an outage report may come of
  // it.
  EXPECT_TRUE(outage_reports().empty());
}

}  // namespace
