// Keeping a live recording when the program is about to end: at once when the
// engine is free, and without its lock while a long command holds it.
#include <fstream>
#include <future>

#include "audio/live_recording.h"
#include "base/json.h"
#include "engine_rig.h"

using namespace engine_test;

namespace {

constexpr auto LOCK_WAIT = 500ms;

std::uintmax_t chunk_bytes(const fs::path& folder, const std::string& id) {
  std::uintmax_t total = 0;
  for (const auto& name : names_starting(folder, "chunk_" + id + "_")) total += fs::file_size(folder / name);
  return total;
}

tervanholt::base::Json session_file(const fs::path& folder, const std::string& id) {
  std::ifstream in(folder / ("session_" + id + ".json"));
  return tervanholt::base::Json::parse(in, nullptr, false);
}

// Starts a microphone take and drains one delivery of it; the session's id, or
// empty when the take did not start.
std::string one_pass_recorded(Rig& rig) {
  if (!rig.engine().start({AudioSource::Microphone})) return {};
  std::string id = *rig.core().state.session_id;
  rig.captures->deliver(CaptureKind::Microphone, frames(4800));
  rig.pass();
  return id;
}

}  // namespace

TEST(KeepAtExit, EndsTheLiveSessionForRecoveryWhenTheEngineIsFree) {
  Rig rig;
  const std::string id = one_pass_recorded(rig);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(keep_live_recording_now(rig.cell, "app exit", *rig.clock, LOCK_WAIT));
  EXPECT_EQ(rig.engine().state(), RecordingState::Idle);
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  EXPECT_EQ(chunk_bytes(rig.folder(), id), 4800u * 2 * sizeof(float));
  EXPECT_EQ(rig.engine().get_recovery_info(std::nullopt)->id, id);
  EXPECT_EQ(rig.engine().get_recovery_info(std::nullopt)->kept_because, "app exit");
}

// A session the drain thread saved and nobody ended is one the program did
// not keep on purpose: the next start hears it was cut short.
TEST(KeepAtExit, ASessionLeftAsTheDrainSavedItCarriesNoReason) {
  Rig rig;
  const std::string id = one_pass_recorded(rig);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rig.engine().save_chunk());
  EXPECT_FALSE(session_file(rig.folder(), id).contains("keptBecause"));
  // Kept at the end after all: now it says so.
  keep_live_recording_now(rig.cell, "window closed", *rig.clock, LOCK_WAIT);
  EXPECT_EQ(session_file(rig.folder(), id)["keptBecause"], "window closed");
}

TEST(KeepAtExit, WhileACommandHoldsTheEngineTheLiveAudioIsSavedWithoutItsLock) {
  Rig rig;
  const std::string id = one_pass_recorded(rig);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rig.clock->await_waiters(1));  // the drain thread, between passes

  std::unique_lock command(rig.cell->lock());  // a recovery encoding another session, say
  auto keeping = std::async(std::launch::async,
                            [&] { return keep_live_recording_now(rig.cell, "app exit", *rig.clock, LOCK_WAIT); });
  ASSERT_TRUE(rig.clock->await_waiters(2));
  EXPECT_EQ(chunk_bytes(rig.folder(), id), 0u);
  rig.clock->advance(LOCK_WAIT);
  EXPECT_TRUE(keeping.get());
  // On disk now, with a session file that offers it; the session is still
  // live, since only the command's end frees the engine.
  EXPECT_EQ(chunk_bytes(rig.folder(), id), 4800u * 2 * sizeof(float));
  EXPECT_EQ(session_file(rig.folder(), id)["sessionId"], id);
  EXPECT_EQ(session_file(rig.folder(), id)["keptBecause"], "app exit");
  EXPECT_EQ(rig.engine().state(), RecordingState::Recording);

  // Once the command is done, the session is ended for recovery after all.
  command.unlock();
  EXPECT_TRUE(eventually([&] { return rig.engine().state() == RecordingState::Idle; }));
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
}

// A disk too slow for the keeping's bound: it says it is still writing, so
// that a further signal does not end the program in the middle of a file.
TEST(KeepAtExit, AKeepingStillWritingAfterItsBoundSaysSo) {
  Rig rig;
  const std::string id = one_pass_recorded(rig);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rig.clock->await_waiters(1));  // the drain thread, between passes

  std::unique_lock command(rig.cell->lock());
  std::unique_lock disk(rig.core().session_file_lock);  // the session file's write, stuck on the disk
  auto keeping = std::async(std::launch::async,
                            [&] { return keep_live_recording_now(rig.cell, "app exit", *rig.clock, LOCK_WAIT); });
  ASSERT_TRUE(rig.clock->await_waiters(2));
  rig.clock->advance(LOCK_WAIT);
  ASSERT_TRUE(rig.clock->await_waiters(2));  // now waiting for the save without the lock
  rig.clock->advance(LOCK_WAIT);
  EXPECT_FALSE(keeping.get());

  // The write goes on and ends with the session offered for recovery.
  disk.unlock();
  EXPECT_TRUE(eventually([&] { return session_file(rig.folder(), id)["keptBecause"] == "app exit"; }));
  command.unlock();
  EXPECT_TRUE(eventually([&] { return rig.engine().state() == RecordingState::Idle; }));
}
