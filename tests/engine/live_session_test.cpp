// Two engines on one recordings folder stand for two running copies of the
// program: the live session of one is never offered, recovered, dismissed or
// cleaned up by the other. And the files a kept session may hold that are no
// chunks (links, FIFOs) never reach a recovered recording.
#include <sys/stat.h>

#include "audio/recovery.h"
#include "decoded.h"
#include "engine_rig.h"

using namespace engine_test;
using Kind = RecordingError::Kind;

namespace {

constexpr const char* kStillRunning = "Unknown error: This recording is still running";

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// What the other copy of the program can do with the session `id`.
void expect_untouchable(RecordingEngine& other, const std::string& id, const fs::path& folder) {
  EXPECT_FALSE(other.get_recovery_info(std::nullopt).has_value());
  auto recovered = other.recover_session(id);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), kStillRunning);
  auto dismissed = other.dismiss_recovery(id);
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error().message(), kStillRunning);
  // Seen from a year later, the session would be long stale.
  const ManualClock later(tervanholt::base::Clock::UtcTime{std::chrono::seconds(1'800'000'000)});
  cleanup_stale_recovery_sessions(STALE_RECOVERY_AGE_SECONDS, folder, later);
  EXPECT_EQ(names_starting(folder, "session_" + id).size(), 1u);
  EXPECT_EQ(names_starting(folder, "chunk_" + id + "_").size(), 1u);
  EXPECT_TRUE(names_starting(folder, "recovered_").empty());
}

}  // namespace

TEST(LiveSessionLock, ASecondEngineNeverTouchesTheFirstsLiveSession) {
  Rig first;
  Rig second(first.folder());
  const auto folder = first.folder();
  auto& e = first.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  const std::string id = *first.core().state.session_id;
  first.captures->deliver(CaptureKind::Microphone, frames(4800));
  first.pass();
  first.pass(10s);  // the drain thread saves a chunk and rewrites the session file
  ASSERT_EQ(first.chunks().size(), 1u);
  {
    SCOPED_TRACE("recording");
    expect_untouchable(second.engine(), id, folder);
  }
  ASSERT_TRUE(e.pause());
  {
    SCOPED_TRACE("paused");
    expect_untouchable(second.engine(), id, folder);
  }

  // Kept for recovery, the session is free for everyone.
  ASSERT_EQ(e.stop_for_recovery(), true);
  auto info = second.engine().get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, id);
  EXPECT_EQ(first.engine().get_recovery_info(std::nullopt)->id, id);
  auto recovered = second.engine().recover_session(id);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(names_starting(folder, "session_").empty());
}

TEST(LiveSessionLock, EndsWithEveryWayASessionStopsBeingLive) {
  Rig first;
  Rig second(first.folder());
  auto& e = first.engine();

  // Stopped: the recording is written and the files go.
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  ASSERT_TRUE(e.stop());
  EXPECT_TRUE(names_starting(first.folder(), "session_").empty());

  // Cancelled: nothing is left to offer.
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  std::string id = *first.core().state.session_id;
  EXPECT_EQ(second.engine().dismiss_recovery(id).error().message(), kStillRunning);
  ASSERT_TRUE(e.cancel());
  EXPECT_TRUE(second.engine().dismiss_recovery(id));

  // A start whose drain thread cannot run ends the session at once.
  first.thread_failures->store(1);
  ASSERT_FALSE(e.start({AudioSource::Microphone}));
  id = *first.core().state.session_id;
  ASSERT_EQ(names_starting(first.folder(), "session_" + id).size(), 1u);
  EXPECT_TRUE(second.engine().dismiss_recovery(id));
}

TEST(KeptSession, LinksAndFifosNamedLikeChunksAreNeverRecovered) {
  Rig rig;
  auto& e = rig.engine();
  const auto folder = rig.folder();
  TempDir outside;
  {
    std::vector<float> secret(48'000 * 2, 0.5f);  // a second of someone else's audio
    std::ofstream(outside.path() / "secret", std::ios::binary)
        .write(reinterpret_cast<const char*>(secret.data()), static_cast<std::streamsize>(secret.size() * 4));
  }
  std::ofstream(folder / "session_S.json") << R"({"duration":1,"projectId":null,"savedAt":100,"sessionId":"S"})";
  {
    std::vector<float> samples(4800 * 2, 0.1f);
    std::ofstream(folder / "chunk_S_1.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  fs::create_symlink(outside.path() / "secret", folder / "chunk_S_2.bin");
  ASSERT_EQ(::mkfifo((folder / "chunk_S_3.bin").c_str(), 0600), 0);
  // A session whose only "chunk" is a FIFO has nothing to recover.
  std::ofstream(folder / "session_F.json") << R"({"duration":1,"projectId":null,"savedAt":900,"sessionId":"F"})";
  ASSERT_EQ(::mkfifo((folder / "chunk_F_1.bin").c_str(), 0600), 0);

  auto info = e.get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "S");
  EXPECT_EQ(info->chunk_count, 1u);

  auto recovered = e.recover_session("S");
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(decoded_length(recovered->data), expected_length(4800));
  EXPECT_EQ(mode_of(recovered->data), 0600u);
  // Everything named like the session's files goes; what a link pointed to stays.
  EXPECT_TRUE(names_starting(folder, "chunk_S_").empty());
  EXPECT_TRUE(names_starting(folder, "session_S").empty());
  EXPECT_TRUE(fs::exists(outside.path() / "secret"));
  EXPECT_FALSE(e.get_recovery_info(std::nullopt).has_value());
  EXPECT_EQ(e.recover_session("S").error().message(), "Unknown error: No recovery data found");
  EXPECT_EQ(names_starting(folder, "recovered_").size(), 1u);
}

TEST(RecordingsFolder, IsTheOwnersAloneWithEveryFileInIt) {
  TempDir dir;
  const fs::path fresh = dir.path() / "home" / "recordings";
  {
    Rig rig(fresh);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
    auto& e = rig.engine();
    ASSERT_TRUE(e.start({AudioSource::Microphone}));
    rig.captures->deliver(CaptureKind::Microphone, frames(4800));
    rig.pass();
    rig.pass(10s);
    const std::string id = *rig.core().state.session_id;
    ASSERT_EQ(rig.chunks().size(), 1u);
    EXPECT_EQ(mode_of(fresh / rig.chunks()[0]), 0600u);
    EXPECT_EQ(mode_of(fresh / ("session_" + id + ".json")), 0600u);
    auto stopped = e.stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(mode_of(stopped->data), 0600u);
  }
  // A folder that others could read is narrowed.
  const fs::path open_folder = dir.path() / "open";
  fs::create_directories(open_folder);
  fs::permissions(open_folder, fs::perms(0755));
  Rig rig(open_folder);
  EXPECT_EQ(mode_of(open_folder), 0700u);
}
