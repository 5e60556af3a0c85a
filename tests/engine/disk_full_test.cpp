// A disk that fills up during a take: nothing recorded is thrown away. Chunk
// writes that fail tell the user once; a stop that fails keeps its in-memory
// tail and can be tried again; a later start, the recovery operations and the
// exit handling take that tail over; a pause puts what was recorded on disk.
#include <fcntl.h>
#include <unistd.h>

#include "audio/live_recording.h"
#include "decoded.h"
#include "engine_rig.h"
#include "support/requirement.h"

using namespace engine_test;
using Kind = RecordingError::Kind;

namespace {

constexpr std::size_t kSecond = 48'000;  // stereo frames
const std::string kDiskFullError =
    "Could not save recorded audio to disk: No space left on device (os error 28). It is kept in memory until it can "
    "be written.";

std::vector<std::string> capture_errors() {
  std::vector<std::string> out;
  while (auto t = CAPTURE_ERRORS().pop()) out.push_back(*t);
  return out;
}

// A recordings folder on a 32 MiB tmpfs that the test fills and frees.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_AVAILABLE(disk.mounted(), "a tmpfs of its own", "mounting one needs root");
    rig = std::make_unique<Rig>(disk.path() / "recordings");
  }

  // Takes every free byte.
  void fill() {
    const int fd = ::open((disk.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(1 << 16, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const std::vector<char> byte(1, 'x');
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void free_space() { fs::remove(disk.path() / "filler"); }

  // `seconds` of microphone audio through the drain thread (nothing saved).
  void record(std::size_t seconds) {
    rig->captures->deliver(CaptureKind::Microphone, frames(seconds * kSecond));
    rig->pass();
    delivered += seconds * kSecond;
  }
  // The drain thread's 10 s save point.
  void save_point() { rig->pass(10s); }

  std::size_t pending_frames() {
    std::shared_lock lock(rig->core().pending_lock);
    return rig->core().pending.size() / 2;
  }

  // A take of 10 s on disk and 25 s that never reached it, then a stop that
  // fails: the disk has no room for the tail's chunk nor for the recording.
  void take_then_failed_stop() {
    ASSERT_TRUE(rig->engine().start({AudioSource::Microphone}));
    session = *rig->core().state.session_id;
    record(10);
    save_point();
    ASSERT_EQ(rig->chunks().size(), 1u);
    fill();
    record(10);
    save_point();
    record(10);
    save_point();
    record(5);
    EXPECT_EQ(rig->chunks().size(), 1u);
    EXPECT_EQ(capture_errors(), std::vector<std::string>{kDiskFullError});  // once, not at every try
    auto r = rig->engine().stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::RecordingFailed);
    EXPECT_EQ(rig->engine().state(), RecordingState::Stopped);
    EXPECT_EQ(pending_frames(), 25 * kSecond);
  }

  TempDir disk{"size=32m"};
  std::unique_ptr<Rig> rig;
  std::string session;
  std::size_t delivered = 0;
};

TEST_F(DiskFull, AStopTriedAgainAfterSpaceWasFreedKeepsEverySecond) {
  take_then_failed_stop();
  const auto first_duration = static_cast<std::uint32_t>(elapsed_seconds(rig->core().state, rig->clock->now()));
  rig->clock->advance(5min);  // the user frees space meanwhile
  auto again = rig->engine().stop();
  ASSERT_FALSE(again);  // still full: still kept
  EXPECT_EQ(pending_frames(), 25 * kSecond);

  free_space();
  auto r = rig->engine().stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
  EXPECT_EQ(r->metadata.duration, first_duration);  // the take's length, not the time until the retry
  EXPECT_EQ(names_in(rig->folder()), std::vector<std::string>{fs::path(r->data).filename().string()});
  // Finished: no further stop.
  EXPECT_EQ(rig->engine().stop().error().kind, Kind::NotRecording);
}

TEST_F(DiskFull, TheExitHandlingKeepsTheTailOfAFailedStopForRecovery) {
  take_then_failed_stop();
  free_space();
  preserve_live_recording(*rig->cell, "app exit");
  EXPECT_EQ(pending_frames(), 0u);
  auto info = rig->engine().get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, session);
  EXPECT_EQ(info->chunk_count, 2u);

  auto r = rig->engine().recover_session(session);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
  EXPECT_EQ(rig->engine().stop().error().kind, Kind::NotRecording);  // recovered: nothing left to stop
}

TEST_F(DiskFull, AFailedStopKeepsItsSessionFromOtherProgramsUntilItsTailIsKept) {
  take_then_failed_stop();
  // Another copy of the program on the same folder: the session still has
  // audio only this one holds, so the other may neither offer nor touch it.
  Rig other(rig->folder());
  const std::string still_running = "Unknown error: This recording is still running";
  EXPECT_FALSE(other.engine().get_recovery_info(std::nullopt).has_value());
  EXPECT_EQ(other.engine().recover_session(session).error().message(), still_running);
  EXPECT_EQ(other.engine().dismiss_recovery(session).error().message(), still_running);
  // This copy still offers it.
  auto own = rig->engine().get_recovery_info(std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->id, session);

  free_space();
  preserve_live_recording(*rig->cell, "app exit");
  auto info = other.engine().get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, session);
  auto r = other.engine().recover_session(session);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
}

TEST_F(DiskFull, ANewStartFirstPutsTheTailOfAFailedStopOnDisk) {
  take_then_failed_stop();
  auto refused = rig->engine().start({AudioSource::Microphone});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Recording error: the unsaved audio of the last recording could not be written: No space left on device "
            "(os error 28)");
  EXPECT_EQ(rig->engine().state(), RecordingState::Stopped);
  EXPECT_EQ(pending_frames(), 25 * kSecond);

  free_space();
  ASSERT_TRUE(rig->engine().start({AudioSource::Microphone}));
  EXPECT_NE(*rig->core().state.session_id, session);
  // The old take is a kept session with all of its audio.
  auto info = rig->engine().get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, session);
  auto r = rig->engine().recover_session(session);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
  ASSERT_TRUE(rig->engine().cancel());
}

TEST_F(DiskFull, RecoveringOrDismissingAFailedStopTakesItsTailAlong) {
  for (const bool recover : {true, false}) {
    SCOPED_TRACE(recover ? "recover" : "dismiss");
    delivered = 0;
    take_then_failed_stop();
    free_space();
    if (recover) {
      auto r = rig->engine().recover_session(session);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
      fs::remove(r->data);
    } else {
      ASSERT_TRUE(rig->engine().dismiss_recovery(session));
      EXPECT_EQ(pending_frames(), 0u);
    }
    EXPECT_EQ(rig->engine().stop().error().kind, Kind::NotRecording);
    EXPECT_TRUE(names_in(rig->folder()).empty());
  }
}

TEST_F(DiskFull, APauseSavesWhatWasRecordedOrSaysWhyItCouldNot) {
  ASSERT_TRUE(rig->engine().start({AudioSource::Microphone}));
  record(3);
  ASSERT_TRUE(rig->engine().pause());
  ASSERT_EQ(rig->chunks().size(), 1u);
  EXPECT_EQ(fs::file_size(rig->folder() / rig->chunks()[0]), 3 * kSecond * 2 * sizeof(float));
  EXPECT_EQ(pending_frames(), 0u);

  ASSERT_TRUE(rig->engine().resume());
  record(2);
  fill();
  ASSERT_TRUE(rig->engine().pause());  // the pause itself goes ahead
  EXPECT_EQ(capture_errors(), std::vector<std::string>{kDiskFullError});
  EXPECT_EQ(pending_frames(), 2 * kSecond);

  free_space();
  auto r = rig->engine().stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
}

}  // namespace
