// Microphone permission: the status mapping and the request's waiting, in
// virtual time, with a scripted authorization.
#include "audio/permission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "audio/microphone_capture.h"
#include "base/clock.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using tervanholt::audio::MicrophoneAuthorization;
using tervanholt::audio::PermissionStatus;
using tervanholt::base::ManualClock;

// The request under test runs on another thread, so the counter is atomic and the stored callback
// is guarded by the mutex. `exists` and `raw` are plain fields: set them before the request
// starts. Answering leaves `raw` unchanged, so a granted result can only come through the
// callback.
class FakeAuthorization : public MicrophoneAuthorization {
 public:
  bool exists = true;
  int raw = NotDetermined;
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::function<void(bool)> pending;

  bool facility_exists() const override { return exists; }
  int status() const override { return raw; }
  void request_access(std::function<void(bool)> answer) override {
    // Counted before the callback is stored, so a count of 1 does not yet mean that `answer` has
    // something to call.
    ++requests;
    std::lock_guard lock(mutex);
    pending = std::move(answer);
  }
  void answer(bool granted) {
    std::function<void(bool)> a;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock but called after it is released, so the callback never runs with the
      // mutex held.
      a = pending;
    }
    ASSERT_TRUE(a);
    a(granted);
  }
};

// Ends a waiting request when a test leaves early, so a failed check fails
// the test instead of leaving it waiting for virtual time that never comes.
struct EndWaitOnExit {
  ManualClock& clock;
  // Declare this after the future: it is then destroyed first, and the hour it adds ends the 60 s
  // wait before the future from `std::async` blocks in its destructor.
  ~EndWaitOnExit() { clock.advance(std::chrono::hours(1)); }
};

TEST(MicrophonePermission, StatusMapping) {
  struct Case {
    int raw;
    PermissionStatus expected;
  } cases[] = {{0, PermissionStatus::Prompt},  {1, PermissionStatus::Denied}, {2, PermissionStatus::Denied},
               {3, PermissionStatus::Granted}, {4, PermissionStatus::Prompt}, {-1, PermissionStatus::Prompt}};
  for (const auto& c : cases) {
    FakeAuthorization a;
    a.raw = c.raw;
    EXPECT_EQ(tervanholt::audio::check_microphone_permission(a), c.expected) << c.raw;
  }
  FakeAuthorization missing;
  missing.exists = false;
  // Even a granted status of 3 maps to Prompt when the facility does not exist.
  missing.raw = 3;
  EXPECT_EQ(tervanholt::audio::check_microphone_permission(missing), PermissionStatus::Prompt);
  // Linux: no gate.
  EXPECT_EQ(tervanholt::audio::MicrophoneCapture::check_permission(), PermissionStatus::Granted);
  EXPECT_EQ(tervanholt::audio::MicrophoneCapture::request_permission(), PermissionStatus::Granted);
}

TEST(MicrophonePermission, ADecidedStatusIsReturnedWithoutAsking) {
  ManualClock clock;
  // 0 is left out because an undecided status would wait on a clock that nobody advances here.
  for (int raw : {1, 2, 3}) {
    FakeAuthorization a;
    a.raw = raw;
    const auto status = tervanholt::audio::request_microphone_permission(a, clock);
    EXPECT_EQ(status, tervanholt::audio::check_microphone_permission(a));
    EXPECT_EQ(a.requests, 0);
  }
  // With no facility the request gives Denied, whereas the plain check gives Prompt.
  FakeAuthorization missing;
  missing.exists = false;
  EXPECT_EQ(tervanholt::audio::request_microphone_permission(missing, clock), PermissionStatus::Denied);
  EXPECT_EQ(missing.requests, 0);
}

TEST(MicrophonePermission, TheUsersAnswerEndsTheWait) {
  for (bool granted : {true, false}) {
    ManualClock clock;
    FakeAuthorization a;
    auto result =
        std::async(std::launch::async, [&] { return tervanholt::audio::request_microphone_permission(a, clock); });
    EndWaitOnExit end_wait{clock};
    // Time may move only once the request is waiting on the clock; 30 s then stays inside its 60 s
    // limit.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(30s);
    a.answer(granted);
    // The answer is seen at the next poll, at most 100 ms later.
    while (result.wait_for(0s) != std::future_status::ready) {
      // The result is not checked, since the request may finish just after the loop's test and
      // never wait again.
      clock.await_waiters(1, 100ms);
      clock.advance(100ms);
    }
    EXPECT_EQ(result.get(), granted ? PermissionStatus::Granted : PermissionStatus::Denied);
    EXPECT_EQ(a.requests, 1);
  }
}

TEST(MicrophonePermission, NoAnswerWithinSixtySecondsLeavesItUndecided) {
  ManualClock clock;
  FakeAuthorization a;
  std::atomic<bool> done{false};
  auto result = std::async(std::launch::async, [&] {
    auto r = tervanholt::audio::request_microphone_permission(a, clock);
    done = true;
    return r;
  });
  EndWaitOnExit end_wait{clock};
  // Exactly 60 s is still waiting; strictly more gives up.
  for (int i = 0; i < 600; ++i) {
    // One waiter per step keeps the polls and the clock together: 600 steps of 100 ms make exactly
    // 60 s.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(100ms);
  }
  // Waiting again shows that the poll at 60 s has run and chosen to go on, which makes the check
  // of `done` meaningful.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_FALSE(done);
  clock.advance(100ms);
  EXPECT_EQ(result.get(), PermissionStatus::Prompt);
  a.answer(true);  // a late answer is ignored and harmless
}

TEST(MicrophonePermission, StartRefusesUnlessGranted) {
  tervanholt::testing::LogCapture log("tervanholt_lib::audio::macos");
  // Both statuses give the same error text, so the log lines counted below tell Prompt (0) from
  // Denied (2).
  for (int raw : {0, 2}) {
    auto a = std::make_shared<FakeAuthorization>();
    a->raw = raw;
    tervanholt::audio::MicrophoneCapture capture({.server = "unix:/nonexistent", .authorization = a});
    auto r = capture.start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Permission denied for microphone");
  }
  EXPECT_EQ(log.count("PulseAudio: microphone permission is Prompt; not capturing"), 1u);
  EXPECT_EQ(log.count("PulseAudio: microphone permission is Denied; not capturing"), 1u);
}

}  // namespace
