// Stopping: the file from chunks plus tail, the limit, and failed stops that
// keep every recovery file.
#include "audio/recording_file.h"
#include "decoded.h"
#include "engine_rig.h"
#include "support/requirement.h"
#include "unreadable_file.h"

using namespace engine_test;
using Kind = RecordingError::Kind;

namespace {

// Sums the sizes on disk of the chunk files the rig currently lists. Chunks hold raw samples, so
// the byte total shows directly how many samples were saved.
std::uint64_t chunk_bytes(Rig& rig) {
  std::uint64_t total = 0;
  for (auto& n : rig.chunks()) total += fs::file_size(rig.folder() / n);
  return total;
}

}  // namespace

TEST(EngineStop, ChunksPlusTailDecodeToEverySample) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  const auto id = *rig.core().state.session_id;
  std::size_t delivered = 0;
  for (int round = 0; round < 2; ++round) {
    // 48,007 is not a multiple of 960, so no chunk ends on a whole packet. Padding or dropping a
    // partial packet at each chunk's end, instead of joining the samples first, could then show up
    // in the decoded length.
    rig.captures->deliver(CaptureKind::Microphone, frames(48'000 + 7));
    delivered += 48'000 + 7;
    rig.pass();
    // The plain pass moves the delivered frames on, and the pass of 10 s lets the chunk interval
    // run out, so each round leaves one chunk file.
    rig.pass(10s);
  }
  ASSERT_EQ(rig.chunks().size(), 2u);
  rig.captures->deliver(CaptureKind::Microphone, frames(24'001));  // the unsaved tail
  delivered += 24'001;
  rig.pass();

  auto r = e.stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(e.state(), RecordingState::Stopped);
  // The duration follows the clock, not the samples: two passes of 10 s give 20, however few
  // frames were delivered. The length in samples is checked on its own, for 2 * 48,007 + 24,001 =
  // 120,015 frames.
  EXPECT_EQ(r->metadata.duration, 20u);
  EXPECT_FALSE(r->metadata.has_system_audio);
  EXPECT_EQ(r->metadata.file_size_bytes, fs::file_size(r->data));
  EXPECT_EQ(decoded_length(r->data), expected_length(delivered));
  // Only the recording is left.
  const auto left = names_in(rig.folder());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::path(r->data).filename(), left[0]);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(left[0].rfind("recording_", 0), 0u);
  (void)id;
}

// What the captures delivered after the drain thread's last pass (a busy
// machine may keep it from its passes for a while) belongs to the take, however
// the take ends while its audio is kept.
TEST(EngineStop, WhatArrivedSinceTheLastPassIsKept) {
  // The three endings that keep the audio. Cancel is left out because it discards the take.
  enum class End { Stop, Pause, KeepForRecovery };
  for (const End end : {End::Stop, End::Pause, End::KeepForRecovery}) {
    SCOPED_TRACE(static_cast<int>(end));
    Rig rig;
    auto& e = rig.engine();
    ASSERT_TRUE(e.start({AudioSource::Microphone}));
    // The id is copied while the take is live, so the lookup after the ending does not depend on
    // what the state still holds by then.
    const auto chunk_prefix = "chunk_" + *rig.core().state.session_id + "_";
    rig.captures->deliver(CaptureKind::Microphone, frames(4800));
    rig.pass();
    rig.captures->deliver(CaptureKind::Microphone, frames(2400));  // no pass since
    if (end == End::Stop) {
      auto r = e.stop();
      ASSERT_TRUE(r) << r.error().message();
      // 7200 is 4800 + 2400: the ending itself has to fetch the second delivery, since no pass
      // did. Without that the file would hold only the first 4800 frames.
      EXPECT_EQ(decoded_length(r->data), expected_length(7200));
    } else {
      if (end == End::Pause) {
        ASSERT_TRUE(e.pause());
      } else {
        ASSERT_EQ(e.stop_for_recovery(), true);
      }
      const auto chunks = names_starting(rig.folder(), chunk_prefix);
      ASSERT_EQ(chunks.size(), 1u);
      // A chunk is bare interleaved stereo floats with no header: 7200 frames * 2 channels * 4
      // bytes = 57,600 bytes. A chunk without the late delivery would have 38,400.
      EXPECT_EQ(fs::file_size(rig.folder() / chunks[0]), 7200u * 2 * sizeof(float));
    }
  }
}

// A refused system permission does not fail the start: the take runs with no capture opened at
// all. Stopping such an empty take must still give a file that decodes, so it holds one packet of
// 960 silent samples.
TEST(EngineStop, SystemOnlyWithPermissionRefusedRecordsOneSilentPacket) {
  Rig rig;
  rig.captures->bridge_code = 1;
  ASSERT_TRUE(rig.engine().start({AudioSource::System}));
  EXPECT_TRUE(rig.captures->records().empty());
  auto r = rig.engine().stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(decoded_length(r->data), 960);
}

TEST(EngineStop, HasSystemAudioOnlyWithSignal) {
  // The threshold is strict: a level of exactly 0.0001 still counts as silence, and 0.00011 is
  // signal. No pass runs before the stop, so the level must also be measured on frames that the
  // stop itself collects.
  for (float value : {0.0001f, 0.00011f}) {
    Rig rig;
    ASSERT_TRUE(rig.engine().start({AudioSource::System}));
    rig.captures->deliver(CaptureKind::System, frames(10, value));
    auto r = rig.engine().stop();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->metadata.has_system_audio, value > 0.0001f) << value;
  }
}

TEST(EngineStop, TwoStopsInOneSecondKeepBothFiles) {
  Rig rig;
  auto& e = rig.engine();
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(e.start({AudioSource::Microphone}));
    rig.captures->deliver(CaptureKind::Microphone, frames(960));
    rig.pass();
    // Set before each stop, so both recordings are named from the same second and the second one
    // has to move on to the suffix _1 instead of replacing the first.
    rig.clock->set_utc(tervanholt::base::Clock::UtcTime{std::chrono::seconds(1'800'000'000)});
    auto r = e.stop();
    ASSERT_TRUE(r);
    paths.push_back(fs::path(r->data).filename().string());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"recording_1800000000.ogg", "recording_1800000000_1.ogg"}));
  for (auto& p : paths) EXPECT_EQ(decoded_length(rig.folder() / p), expected_length(960));
}

TEST(EngineStop, LimitQueuesOneErrorStopsBufferingAndStopStillWrites) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  // Advancing the fake clock only makes sense once the drain thread is waiting on it, hence the
  // wait for one waiter first.
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.clock->advance(std::chrono::hours(4));
  // The drain thread ends on its own some time after the clock moves, so the flag is polled rather
  // than read once.
  ASSERT_TRUE(eventually([&] { return !rig.core().running.load(); }));

  // Reaching the limit ends the draining but not the session: the state stays Recording until the
  // user stops, and only the progress warning and the queued message tell of it.
  EXPECT_EQ(e.state(), RecordingState::Recording);
  EXPECT_EQ(e.get_progress().duration_warning, "Maximum recording duration reached");
  EXPECT_EQ(CAPTURE_ERRORS().pop(), "Maximum recording length reached (240 min). Recording stopped to save your audio.");
  // Popping removes the entry, so an empty second pop proves that the message was queued once. It
  // also leaves the queue empty for the same check after the resume.
  EXPECT_EQ(CAPTURE_ERRORS().pop(), std::nullopt);
  // The capture still delivers, but nothing piles up any more.
  rig.captures->deliver(CaptureKind::Microphone, frames(48'000));
  {
    std::lock_guard lock(rig.core().mixer->lock);
    // at() throws if the source is gone, so this also shows that the microphone is still
    // registered and its samples are being dropped, not that it was detached.
    EXPECT_TRUE(rig.core().mixer->mixer.sources().at("microphone").samples.empty());
  }
  // Pausing and resuming past the limit does not queue the message again.
  ASSERT_TRUE(e.pause());
  ASSERT_TRUE(e.resume());
  ASSERT_TRUE(rig.clock->await_waiters(1));
  // The resumed take is already past its four hours, so one short step is enough for the new drain
  // thread to see the limit and end again.
  rig.clock->advance(20ms);
  ASSERT_TRUE(eventually([&] { return !rig.core().running.load(); }));
  EXPECT_EQ(CAPTURE_ERRORS().pop(), std::nullopt);

  // Counting time since the start would give about 16,200 s here. The expected 14,400 is the limit
  // itself, 4 * 3600 s.
  rig.clock->advance(std::chrono::minutes(30));  // the user stops later
  auto r = e.stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->metadata.duration, 14'400u);  // what the file holds, not the time since start
  // Only the 4800 frames from before the limit are in the file; the 48,000 delivered after it are
  // not.
  EXPECT_EQ(decoded_length(r->data), expected_length(4800));
}

TEST(EngineStop, UnreadableChunkKeepsTheRecoveryFilesAndTellsTheUser) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  const auto id = *rig.core().state.session_id;
  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  rig.pass(10s);
  ASSERT_EQ(rig.chunks().size(), 1u);
  const auto unreadable_path = rig.folder() / ("chunk_" + id + "_1.bin");  // sorts first
  std::ofstream(unreadable_path) << "x";
  UnreadableFile unreadable(unreadable_path);
  // Root can read a file whatever its permission bits say, so the test first makes sure that the
  // chunk really is unreadable. Otherwise the stop would have nothing to skip.
  REQUIRE_AVAILABLE(unreadable.ready(), "a file that cannot be read", "as root, the right to bind-mount");

  auto r = e.stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(decoded_length(r->data), expected_length(4800));
  // Both chunks stay, even the one whose samples are already in the recording: one unreadable
  // chunk is enough to hold back the whole cleanup.
  EXPECT_EQ(rig.chunks().size(), 2u);
  EXPECT_TRUE(fs::exists(rig.folder() / ("session_" + id + ".json")));
  EXPECT_EQ(CAPTURE_ERRORS().pop(), std::string(kUnrecoveredAudioText));
}

// A recordings folder on a small tmpfs whose inodes run out: the output file
// cannot be created, so the stop fails after encoding.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_AVAILABLE(disk.mounted(), "a tmpfs of its own", "mounting one needs root");
  }
  // Uses up every free inode, then gives `keep` of them back.
  void exhaust_inodes(int keep) {
    std::vector<fs::path> fillers;
    for (int i = 0;; ++i) {
      const auto p = disk.path() / ("filler_" + std::to_string(i));
      std::ofstream out(p);
      if (!out) break;
      fillers.push_back(p);
      // Ends the loop if the disk never fills. A fatal assertion in a helper returns only from the
      // helper, not from the calling test.
      ASSERT_LT(i, 1000);
    }
    // `keep` must not exceed the number of fillers created, because back() on an empty vector is
    // undefined.
    for (int i = 0; i < keep; ++i) {
      fs::remove(fillers.back());
      fillers.pop_back();
    }
  }
  // Few inodes but plenty of bytes: empty filler files exhaust the disk quickly, and creating a
  // file fails while writing to existing ones still has room.
  TempDir disk{"size=64m,nr_inodes=48"};
};

TEST_F(FullDisk, FailedStopWritesTheTailAsAChunkAndKeepsEverything) {
  // The recordings go in a subfolder, so they share the inodes with the fillers without the
  // fillers appearing in the folder listings.
  Rig rig(disk.path() / "recordings");
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  const auto id = *rig.core().state.session_id;
  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  rig.pass(10s);
  ASSERT_EQ(rig.chunks().size(), 1u);
  rig.captures->deliver(CaptureKind::Microphone, frames(2400));
  rig.pass();

  exhaust_inodes(1);  // room for the tail chunk only
  auto r = e.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::RecordingFailed);
  EXPECT_EQ(e.state(), RecordingState::Stopped);
  EXPECT_EQ(rig.chunks().size(), 2u);
  // 38,400 bytes from the automatic chunk plus 19,200 from the tail: nothing is lost or written
  // twice.
  EXPECT_EQ(chunk_bytes(rig), (4800u + 2400u) * 2 * 4);
  EXPECT_TRUE(fs::exists(rig.folder() / ("session_" + id + ".json")));
  EXPECT_TRUE(names_starting(rig.folder(), "recording_").empty());

  // A cancel after the failed stop removes what the stop kept.
  ASSERT_TRUE(e.cancel());
  EXPECT_TRUE(rig.chunks().empty());
  EXPECT_FALSE(fs::exists(rig.folder() / ("session_" + id + ".json")));
}

TEST_F(FullDisk, WhenEvenTheTailChunkFailsTheTailStaysInMemory) {
  Rig rig(disk.path() / "recordings");
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  rig.pass(10s);
  rig.captures->deliver(CaptureKind::Microphone, frames(2400));
  rig.pass();

  exhaust_inodes(0);
  auto r = e.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::RecordingFailed);
  // This is the automatic chunk from before the disk filled up; the tail could not become a second
  // one.
  EXPECT_EQ(rig.chunks().size(), 1u);
  std::shared_lock lock(rig.core().pending_lock);
  // 2400 stereo frames make 4800 floats. They have no copy on disk, so clearing them on failure
  // would lose them.
  EXPECT_EQ(rig.core().pending.size(), 2400u * 2);
}

TEST(RecordingFile, CreatesExclusivelyUnderAFreeName) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  std::ofstream(dir.path() / "recording_5.ogg") << "keep";
  std::ofstream(dir.path() / "recording_5_1.ogg") << "keep";
  // recording_5 and recording_5_1 are taken, so the search ends at recording_5_2. The size checks
  // show that the file already there keeps its 4 bytes.
  auto p = write_new_recording(dir.path(), "recording_", 5, bytes);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->filename(), "recording_5_2.ogg");
  EXPECT_EQ(fs::file_size(*p), 3u);
  EXPECT_EQ(fs::file_size(dir.path() / "recording_5.ogg"), 4u);

  // A failure other than a taken name is returned at once, since trying further suffixes in a
  // missing folder could never succeed.
  auto missing = write_new_recording(dir.path() / "nope", "recording_", 5, bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(FullDisk, FailedAutoChunkPutsTheSamplesBackInFrontAndTheNextOneWritesThemInOrder) {
  Rig rig(disk.path() / "recordings");
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  // The two deliveries use different levels so that their order can be read back from the samples:
  // 0.1 comes out of the mixer as 0.4, and 0.2 as 0.8.
  rig.captures->deliver(CaptureKind::Microphone, frames(100, 0.1f));
  rig.pass();
  exhaust_inodes(0);
  rig.pass(10s);  // the chunk cannot be created
  EXPECT_TRUE(rig.chunks().empty());
  rig.captures->deliver(CaptureKind::Microphone, frames(50, 0.2f));
  rig.pass();
  {
    std::shared_lock lock(rig.core().pending_lock);
    // (100 + 50) frames * 2 channels = 300 floats. The failed samples must go back in front of the
    // newer ones, or the saved audio would be out of order.
    ASSERT_EQ(rig.core().pending.size(), 300u);
    EXPECT_FLOAT_EQ(rig.core().pending.front(), 0.4f);
    EXPECT_FLOAT_EQ(rig.core().pending.back(), 0.8f);
  }
  for (const auto& n : names_starting(disk.path(), "filler_")) fs::remove(disk.path() / n);
  rig.pass(10s);
  ASSERT_EQ(rig.chunks().size(), 1u);
  std::ifstream in(rig.folder() / rig.chunks()[0], std::ios::binary);
  std::vector<float> saved(300);
  in.read(reinterpret_cast<char*>(saved.data()), 300 * sizeof(float));
  ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(300 * sizeof(float)));
  // The first 200 floats are the 100 older frames and the last 100 are the 50 newer ones, so the
  // retried chunk holds both in the order they were delivered.
  EXPECT_EQ(std::vector<float>(saved.begin(), saved.begin() + 200), std::vector<float>(200, 0.4f));
  EXPECT_EQ(std::vector<float>(saved.begin() + 200, saved.end()), std::vector<float>(100, 0.8f));
  EXPECT_TRUE(e.stop());
}
