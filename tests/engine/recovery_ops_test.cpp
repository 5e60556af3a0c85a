// Save points, kept sessions and their recovery, in virtual time on fake captures.
#include <sys/stat.h>

#include "audio/engine_store.h"
#include "audio/live_recording.h"
#include "decoded.h"
#include "engine_rig.h"
#include "support/requirement.h"
#include "unreadable_file.h"

using namespace engine_test;
using Kind = RecordingError::Kind;

namespace {

// The project and the save time go into the JSON as given, so a caller can pass null, a quoted
// name or a number too large for the reader.
void write_session(const fs::path& folder, const std::string& id, const std::string& project_json,
                   const std::string& saved_at, std::uint32_t duration) {
  std::ofstream(folder / ("session_" + id + ".json"))
      << "{\"duration\":" << duration << ",\"projectId\":" << project_json << ",\"savedAt\":" << saved_at
      << ",\"sessionId\":\"" << id << "\"}";
}

// A chunk of `frames` stereo frames at 48 kHz.
void write_chunk(const fs::path& folder, const std::string& id, std::int64_t stamp, std::size_t frames_count,
                 float value = 0.1f) {
  // Two floats a frame and no header: 10 frames make 80 bytes, 48,000 frames (one second) make
  // 384,000.
  std::vector<float> samples(frames_count * 2, value);
  std::ofstream out(folder / ("chunk_" + id + "_" + std::to_string(stamp) + ".bin"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

}  // namespace

// Each step adds one session to the same folder, so every expectation depends on those written
// before it.
TEST(RecoveryInfo, OffersTheNewestKeptSessionWithChunks) {
  Rig rig;
  auto& e = rig.engine();
  const auto dir = rig.folder();
  write_session(dir, "A", "null", "100", 7);
  write_chunk(dir, "A", 1, 10);
  write_chunk(dir, "A", 2, 10);
  // Newer than A, but without a chunk there is nothing to recover, so A is still the one offered.
  write_session(dir, "B", "null", "200", 9);
  std::ofstream(dir / "session_broken.json") << "{not json";
  // With a chunk in place, only the unreadable JSON can be what rules this session out; the FIFO
  // below gets one for the same reason.
  write_chunk(dir, "broken", 1, 10);
  // A FIFO named like a session file is passed over, not opened and waited on.
  ASSERT_EQ(::mkfifo((dir / "session_fifo.json").c_str(), 0600), 0);
  write_chunk(dir, "fifo", 1, 10);

  auto info = e.get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (RecoveryInfo{"A", std::nullopt, 7, 100, 2}));

  // One chunk is enough to make B eligible, and its save time of 200 beats A's 100.
  write_chunk(dir, "B", 1, 10);
  EXPECT_EQ(e.get_recovery_info(std::nullopt)->id, "B");

  // A project filter passes sessions without a project and those of the same project.
  write_session(dir, "C", "\"p1\"", "300", 3);
  write_chunk(dir, "C", 1, 10);
  EXPECT_EQ(e.get_recovery_info(std::nullopt)->id, "C");
  EXPECT_EQ(e.get_recovery_info(std::string("p1"))->project_id, "p1");
  // C, at 300, belongs to p1 and drops out, which leaves B at 200 ahead of A at 100.
  EXPECT_EQ(e.get_recovery_info(std::string("p2"))->id, "B");

  // Extreme or foreign values read as 0 rather than failing.
  write_session(dir, "D", "null", "18446744073709551615", 0);
  // The save time is 2^64 - 1, more than a signed 64-bit number holds. Taken as it stands it would
  // make D the newest; as 0 it sorts behind C's 300.
  write_chunk(dir, "D", 1, 10);
  EXPECT_EQ(e.get_recovery_info(std::nullopt)->id, "C");
}

// Whether the program kept a session itself (and why), or it was cut short.
TEST(RecoveryInfo, SaysWhyTheProgramKeptTheSession) {
  // A missing reason and one that is not a string (7) both read as none. The second case also
  // lacks a duration and is offered all the same.
  const struct {
    const char* file;
    std::optional<std::string> kept_because;
  } cases[] = {
      {R"({"duration":4,"keptBecause":"app exit","projectId":null,"savedAt":100,"sessionId":"S"})", "app exit"},
      {R"({"sessionId":"S","keptBecause":"window closed","savedAt":100})", "window closed"},
      {R"({"duration":4,"projectId":null,"savedAt":100,"sessionId":"S"})", std::nullopt},
      {R"({"duration":4,"keptBecause":7,"savedAt":100,"sessionId":"S"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps the sessions, all named S, out of each other's folder.
    Rig rig;
    std::ofstream(rig.folder() / "session_S.json") << c.file;
    write_chunk(rig.folder(), "S", 1, 10);
    auto info = rig.engine().get_recovery_info(std::nullopt);
    ASSERT_TRUE(info) << c.file;
    EXPECT_EQ(info->kept_because, c.kept_because) << c.file;
    EXPECT_EQ(to_json(*info)["keptBecause"], c.kept_because ? Json(*c.kept_because) : Json(nullptr)) << c.file;
  }
}

TEST(RecoveryInfo, NeverOffersTheLiveSessionUntilItIsKept) {
  Rig rig;
  auto& e = rig.engine();
  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  const auto id = *rig.core().state.session_id;
  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  // Puts a chunk and the session file on disk, so the refusals below come from the session being
  // live and not from missing files.
  ASSERT_TRUE(e.save_chunk());
  EXPECT_FALSE(e.get_recovery_info(std::nullopt));
  EXPECT_EQ(e.recover_session(id).error().message(), "Unknown error: This recording is still running");
  EXPECT_EQ(e.dismiss_recovery(id).error().message(), "Unknown error: This recording is still running");

  // This audio is still only in memory when the session ends, and becomes the second chunk counted
  // below.
  rig.captures->deliver(CaptureKind::Microphone, frames(960));
  rig.pass();
  // The value matters as well as the success: true means a live session was ended and kept, false
  // that there was none.
  ASSERT_EQ(e.stop_for_recovery(), true);
  EXPECT_EQ(e.state(), RecordingState::Idle);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  EXPECT_EQ(rig.inhibitor->held.load(), 0);
  auto info = e.get_recovery_info(std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, id);
  EXPECT_EQ(info->chunk_count, 2u);  // the saved chunk and the tail written on the way out
  EXPECT_EQ(e.stop_for_recovery(), false);  // nothing live any more
}

TEST(SaveChunk, WritesPendingAudioAndTheSaveTime) {
  Rig rig;
  auto& e = rig.engine();
  EXPECT_TRUE(e.save_chunk());  // idle: nothing to do
  EXPECT_TRUE(names_in(rig.folder()).empty());

  ASSERT_TRUE(e.start({AudioSource::Microphone}));
  const auto started = *e.get_progress().last_auto_save_time;
  // The thirty seconds pass without audio, and the drain thread's own ticks do not move the save
  // time; only the explicit save below does.
  rig.pass(30s);
  ASSERT_TRUE(e.save_chunk());  // nothing pending: only the session file and the time
  EXPECT_TRUE(rig.chunks().empty());
  EXPECT_EQ(*e.get_progress().last_auto_save_time, started + 30);
  rig.captures->deliver(CaptureKind::Microphone, frames(480));
  rig.pass();
  ASSERT_TRUE(e.save_chunk());
  EXPECT_EQ(rig.chunks().size(), 1u);
}

TEST(RecoverSession, WritesARecoveredFileAndThenDropsTheRecoveryFiles) {
  Rig rig;
  auto& e = rig.engine();
  const auto dir = rig.folder();
  // An id with neither a session file nor chunks is an error, unlike in a dismissal, where it
  // counts as done.
  EXPECT_EQ(e.recover_session("nothing").error().message(), "Unknown error: No recovery data found");
  write_session(dir, "S", "null", "100", 2);
  write_chunk(dir, "S", 1, 48'000);
  write_chunk(dir, "S", 2, 48'000);
  // Another session's chunk, which must be neither mixed into S nor deleted with it.
  write_chunk(dir, "other", 1, 480);
  auto r = e.recover_session("S");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->metadata.duration, 2u);
  EXPECT_FALSE(r->metadata.has_system_audio);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // name begins with the prefix.
  EXPECT_EQ(fs::path(r->data).filename().string().rfind("recovered_", 0), 0u);
  EXPECT_EQ(r->metadata.file_size_bytes, fs::file_size(r->data));
  // Both chunks are in the file: 96,000 frames, which is the two seconds reported above.
  EXPECT_EQ(decoded_length(r->data), expected_length(2 * 48'000));
  EXPECT_TRUE(names_starting(dir, "chunk_S_").empty());
  EXPECT_FALSE(fs::exists(dir / "session_S.json"));
  EXPECT_EQ(names_starting(dir, "chunk_other_").size(), 1u);

  // Two recoveries in one second never overwrite each other.
  write_chunk(dir, "T", 1, 48'000);
  auto second = e.recover_session("T");
  ASSERT_TRUE(second);
  EXPECT_NE(second->data, r->data);
  EXPECT_TRUE(fs::exists(r->data));
}

// A recovery that has to leave a chunk out still succeeds with the rest, but deletes nothing, so
// the audio it could not read is not lost.
TEST(RecoverSession, UnreadableChunksKeepTheRecoveryFiles) {
  Rig rig;
  auto& e = rig.engine();
  const auto dir = rig.folder();
  write_session(dir, "S", "null", "100", 2);
  write_chunk(dir, "S", 1, 48'000);
  write_chunk(dir, "S", 2, 10);
  UnreadableFile unreadable(dir / "chunk_S_2.bin");
  REQUIRE_AVAILABLE(unreadable.ready(), "a file that cannot be read", "as root, the right to bind-mount");
  auto r = e.recover_session("S");
  ASSERT_TRUE(r) << r.error().message();
  // The session file says 2 seconds; the result says 1, since the length comes from the 48,000
  // frames that could be read.
  EXPECT_EQ(r->metadata.duration, 1u);
  EXPECT_EQ(names_starting(dir, "chunk_S_").size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "session_S.json"));
}

TEST(DismissRecovery, RemovesTheSessionsFiles) {
  Rig rig;
  auto& e = rig.engine();
  const auto dir = rig.folder();
  write_session(dir, "S", "null", "100", 2);
  write_chunk(dir, "S", 1, 10);
  ASSERT_TRUE(e.dismiss_recovery("S"));
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_TRUE(e.dismiss_recovery("S"));  // nothing left: still fine
}

TEST(LiveRecording, WindowCloseIsHeldWhileLiveOrWhileACommandHoldsTheEngine) {
  Rig rig;
  EXPECT_FALSE(recording_holds_window_close(*rig.cell));
  ASSERT_TRUE(rig.engine().start({AudioSource::Microphone}));
  EXPECT_TRUE(recording_holds_window_close(*rig.cell));
  ASSERT_TRUE(rig.engine().pause());
  EXPECT_TRUE(recording_holds_window_close(*rig.cell));

  // A paused session counts as live here too: it is ended, and its session file stays for
  // recovery.
  preserve_live_recording(*rig.cell, "window closed");
  EXPECT_EQ(rig.engine().state(), RecordingState::Idle);
  EXPECT_FALSE(recording_holds_window_close(*rig.cell));
  EXPECT_EQ(names_starting(rig.folder(), "session_").size(), 1u);  // the kept session stays

  // A running command (here: holding the lock) holds the close even though
  // the state reads idle; so does a writer that waits.
  {
    std::unique_lock held(rig.cell->lock());
    // Asked on the very thread that holds the lock, so the check must only try the lock; waiting
    // for it would hang here.
    EXPECT_TRUE(recording_holds_window_close(*rig.cell));
  }
  {
    std::shared_lock reader(rig.cell->lock());
    std::thread writer([&] { std::unique_lock w(rig.cell->lock()); });
    // Until the writer has queued there is only a reader, which by itself does not hold the close.
    ASSERT_TRUE(eventually([&] { return rig.cell->lock().writer_waiting(); }));
    EXPECT_TRUE(recording_holds_window_close(*rig.cell));
    // Must come before the join, since the writer cannot finish while this thread still reads.
    reader.unlock();
    writer.join();
  }
  EXPECT_FALSE(recording_holds_window_close(*rig.cell));
}

// Two threads rewrite one session's file 300 times each; a rewrite that got in the way of the
// other would show among the 600 results.
TEST(SaveChunk, ConcurrentSessionFileRewritesAllSucceed) {
  Rig rig;
  ASSERT_TRUE(rig.engine().start({AudioSource::Microphone}));
  const auto id = *rig.core().state.session_id;
  std::atomic<int> failures{0};
  // Given the engine's core as its first argument, the call below picks the engine's own
  // write_session, not the helper at the top that writes a file by hand.
  auto rewrite = [&] {
    for (int i = 0; i < 300; ++i)
      if (!write_session(rig.core(), id, std::nullopt, static_cast<std::uint32_t>(i))) ++failures;
  };
  std::thread a(rewrite), b(rewrite);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(rig.engine().get_recovery_info(std::nullopt) == std::nullopt);  // live: not offered
}
