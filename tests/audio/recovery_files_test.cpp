#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "audio/recovery_cleanup.h"
#include "audio/recovery_live.h"
#include "audio/recovery_session.h"
#include "base/error_reporter.h"
#include "base/fd.h"
#include "temp_dir.h"

namespace tervanholt::audio {
namespace {

using test::TempDir;
using test::TinyFilesystem;
constexpr std::int64_t NOW = 1'700'000'000;
constexpr std::int64_t WEEK = 604'800;

base::ManualClock clock_at(std::int64_t seconds) { return base::ManualClock(base::Clock::UtcTime{std::chrono::seconds(seconds)}); }

TEST(SessionFile, IsOneCompactObjectInKeyOrder) {
  TempDir dir;
  auto clock = clock_at(NOW);
  ASSERT_TRUE(write_session_file(dir.path(), "abc", std::nullopt, 0, clock));
  EXPECT_EQ(dir.read("session_abc.json"), R"({"duration":0,"projectId":null,"savedAt":1700000000,"sessionId":"abc"})");
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(write_session_file(dir.path(), "abc", std::string("p \"1\""), 4'294'967'295u, clock));
  EXPECT_EQ(dir.read("session_abc.json"),
            R"({"duration":4294967295,"projectId":"p \"1\"","savedAt":1700000010,"sessionId":"abc"})");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"session_abc.json"});  // no temporary left
  // Kept by the program itself: the reason rides along for the next start.
  ASSERT_TRUE(write_session_file(dir.path(), "abc", std::nullopt, 7, clock, nullptr, "app exit"));
  EXPECT_EQ(dir.read("session_abc.json"),
            R"({"duration":7,"keptBecause":"app exit","projectId":null,"savedAt":1700000010,"sessionId":"abc"})");
}

TEST(SessionFile, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  TempDir dir;
  auto clock = clock_at(NOW);
  {
    TinyFilesystem tiny(dir.path());
    if (tiny.mounted()) {
      ASSERT_TRUE(write_session_file(dir.path(), "abc", std::nullopt, 5, clock));
      const std::string before = dir.read("session_abc.json");
      dir.write("filler", std::string(2 << 20, 'x'));  // a full disk
      auto r = write_session_file(dir.path(), "abc", std::nullopt, 9, clock);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Recording error: No space left on device (os error 28)");
      EXPECT_EQ(dir.read("session_abc.json"), before);
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"filler", "session_abc.json"}));
    }
  }
  // The rename fails: a folder with content stands under the file's name.
  std::filesystem::create_directories(dir / "session_abc.json" / "x");
  auto r = write_session_file(dir.path(), "abc", std::nullopt, 9, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Recording error: Is a directory (os error 21)");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"session_abc.json"});

  auto missing = write_session_file(dir / "missing", "abc", std::nullopt, 9, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Recording error: No such file or directory (os error 2)");
}

// Links planted where the session file or its temporary goes never lead the
// write to another file; the files are the owner's alone.
TEST(SessionFile, PlantedLinksAreNeverFollowedAndTheFileIsPrivate) {
  TempDir dir;
  TempDir outside;
  outside.write("victim", "precious");
  std::filesystem::create_symlink(outside / "victim", dir / ".session_abc.json.tmp");
  std::filesystem::create_symlink(outside / "victim", dir / "session_abc.json");
  const auto clock = clock_at(NOW);
  ASSERT_TRUE(write_session_file(dir.path(), "abc", std::nullopt, 1, clock));
  EXPECT_EQ(outside.read("victim"), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".session_abc.json.tmp"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "session_abc.json"));
  EXPECT_EQ(dir.read("session_abc.json"), R"({"duration":1,"projectId":null,"savedAt":1700000000,"sessionId":"abc"})");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "session_abc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The live session's lock moves to every new session file and ends on release.
TEST(SessionFile, TheLiveLockFollowsEachRewrite) {
  TempDir dir;
  LiveSessionFile live;
  auto clock = clock_at(NOW);
  EXPECT_TRUE(claim_kept_session(dir.path(), "abc"));  // no file: not live
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_session_file(dir.path(), "abc", std::nullopt, i, clock, &live));
    EXPECT_TRUE(live.holding());
    EXPECT_FALSE(claim_kept_session(dir.path(), "abc")) << i;
  }
  ASSERT_TRUE(write_session_file(dir.path(), "other", std::nullopt, 0, clock));  // not live
  EXPECT_TRUE(claim_kept_session(dir.path(), "other"));
  live.release();
  EXPECT_TRUE(claim_kept_session(dir.path(), "abc"));
}

TEST(DeleteRecoveryFiles, RemovesTheSessionsFilesAndCountsFailures) {
  TempDir dir;
  for (const char* name : {"chunk_S_1.bin", "chunk_S_2.bin", "chunk_S_partial", "session_S.json",
                           ".session_S.json.tmp", "chunk_T_1.bin", "session_T.json", "recording_1.ogg",
                           "session_S.json.bak"}) {
    dir.write(name, "x");
  }
  std::filesystem::create_directories(dir / "chunk_S_stuck" / "inside");  // cannot be removed, even by root
  auto r = delete_recovery_files(dir.path(), "S");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Recording error: failed to delete 1 recovery file(s): " +
                                     (dir / "chunk_S_stuck").string() + ": Directory not empty (os error 39)");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{".session_S.json.tmp", "chunk_S_stuck", "chunk_T_1.bin",
                                                   "recording_1.ogg", "session_S.json.bak", "session_T.json"}));

  std::filesystem::create_directories(dir / "chunk_S_stuck2" / "inside");
  auto two = delete_recovery_files(dir.path(), "S");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().text.find("failed to delete 2 recovery file(s): "), std::string::npos);
  EXPECT_NE(two.error().text.find("; "), std::string::npos);

  // Ids are compared with the names only: nothing outside the folder is reached.
  dir.write("victim.json", "x");
  std::filesystem::create_directories(dir / "sub");
  EXPECT_TRUE(delete_recovery_files(dir / "sub", "x/../../victim"));
  EXPECT_TRUE(std::filesystem::exists(dir / "victim.json"));

  auto missing = delete_recovery_files(dir / "missing", "S");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Recording error: read recordings dir for cleanup: No such file or directory (os error 2)");
}

TEST(CleanupRecoveryFiles, ReportsFailuresWithTheReason) {
  TempDir dir;
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  std::filesystem::create_directories(dir / "chunk_S_stuck" / "inside");
  cleanup_recovery_files(dir.path(), "S", "stop");
  cleanup_recovery_files(dir.path(), "T", "cancel");  // nothing to delete: no report
  base::set_error_reporter(std::make_shared<base::RecordingErrorReporter>());
  const auto messages = reporter->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, "recovery chunk cleanup failed (stop): Recording error: failed to delete 1 "
                                 "recovery file(s): " +
                                     (dir / "chunk_S_stuck").string() + ": Directory not empty (os error 39)");
  EXPECT_EQ(messages[0].level, base::ReportLevel::Error);
}

std::string session_json(const std::string& id, const std::string& saved_at) {
  return R"({"duration":1,"projectId":null,"savedAt":)" + saved_at + R"(,"sessionId":")" + id + R"("})";
}

TEST(CleanupStaleRecoverySessions, RemovesOldSessionsAndOrphans) {
  TempDir dir;
  const auto clock = clock_at(NOW);
  struct Entry {
    std::string name;
    std::string content;
    std::int64_t mtime;  // Unix seconds
    bool stays;
  } entries[] = {
      // A session ages by the newest of "savedAt" and its files' times; its
      // chunks go with it.
      {"session_A.json", session_json("A", std::to_string(NOW - WEEK + 1)), NOW - 3 * WEEK, true},
      {"chunk_A_1.bin", "", NOW - 10 * WEEK, true},
      {"session_B.json", session_json("B", std::to_string(NOW - WEEK)), NOW - WEEK, false},
      {"chunk_B_1.bin", "", NOW - 2 * WEEK, false},
      {"chunk_B_tmp", "", NOW - 2 * WEEK, false},
      // Saved while the clock was wrong: fresh files keep the session.
      {"session_P.json", session_json("P", std::to_string(NOW - 10 * WEEK)), NOW - 10 * WEEK, true},
      {"chunk_P_1.bin", "", NOW - 10 * WEEK, true},
      {"chunk_P_2.bin", "", NOW - WEEK + 1, true},
      {"session_Q.json", session_json("Q", std::to_string(NOW - 10 * WEEK)), NOW - 5, true},
      // Orphans age by file time.
      {"chunk_C_5.bin", "", NOW - WEEK, false},
      {"chunk_D_5.bin", "", NOW - WEEK + 1, true},
      {"chunk_D_x.bin", "", NOW - 10 * WEEK, true},  // no stamp: not a chunk name
      // A corrupt session file ages by its file time and no longer shields its chunks.
      {"session_E.json", "{not json", NOW - WEEK, false},
      {"chunk_E_1.bin", "", NOW - 10 * WEEK, false},
      {"session_F.json", "", NOW - 10, true},
      {"chunk_F_1.bin", "", NOW - 10 * WEEK, true},
      {"session_G.json", R"({"savedAt":1})", NOW - WEEK, false},  // no id
      {"chunk_G_1.bin", "", NOW - 10 * WEEK, false},
      // Extreme or unusable "savedAt": the file time decides.
      {"session_H.json", session_json("H", "-9223372036854775808"), NOW - WEEK, false},
      {"session_I.json", session_json("I", "9223372036854775807"), NOW - 10 * WEEK, true},
      {"session_J.json", R"({"sessionId":"J"})", NOW - WEEK, false},
      {"session_K.json", session_json("K", "\"soon\""), NOW - WEEK, false},
      {"session_L.json", session_json("L", "18446744073709551615"), NOW - WEEK, false},
      {"session_R.json", session_json("R", "0"), NOW - 60, true},
      // A session file naming another id goes itself, too.
      {"session_M.json", session_json("other", "0"), NOW - WEEK, false},
      // Not ours.
      {"recording_1.ogg", "", NOW - 10 * WEEK, true},
      {".notes", "", NOW - 10 * WEEK, true},
      {".recording_1.ogg", "", NOW - 10 * WEEK, true},
      // Temporaries of writes a kill ended go after an hour; younger ones may
      // be being written right now.
      {".session_A.json.Ab12Cd.tmp", "", NOW - 3'600, false},
      {".session_A.json.Ef34Gh.tmp", "", NOW - 3'599, true},
      {".recording_1700000000.ogg.Ab12Cd", "", NOW - 3'600, false},
      {".recovered_1700000000.ogg.Ab12Cd", "", NOW - 10 * WEEK, false},
      {".recovered_1700000000.ogg.Ef34Gh", "", NOW - 60, true},
  };
  for (const auto& e : entries) {
    dir.write(e.name, e.content);
    dir.set_mtime(e.name, e.mtime);
  }
  // Only regular files named like a temporary go: never a folder, nor what a link points to.
  std::filesystem::create_directory(dir / ".recording_1.ogg.folder");
  dir.set_mtime(".recording_1.ogg.folder", NOW - 10 * WEEK);
  dir.write("target", "kept");
  std::filesystem::create_symlink(dir / "target", dir / ".session_T.json.Ab12Cd.tmp");
  dir.set_mtime("target", NOW - 10 * WEEK);
  // A FIFO in place of a session file is not read (it would block): it ages
  // by its file time like any unreadable session file.
  ASSERT_EQ(::mkfifo((dir / "session_N.json").c_str(), 0600), 0);
  dir.set_mtime("session_N.json", NOW - WEEK);
  cleanup_stale_recovery_sessions(WEEK, dir.path(), clock);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "session_N.json")));
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(dir / e.name), e.stays) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".recording_1.ogg.folder"));
  EXPECT_EQ(dir.read("target"), "kept");

  cleanup_stale_recovery_sessions(WEEK, dir / "missing", clock);  // returns quietly
}

// What a process recording the session holds on its session file.
class LiveLock {
 public:
  explicit LiveLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    locked_ = fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool locked() const { return locked_; }

 private:
  base::UniqueFd fd_;
  bool locked_ = false;
};

TEST(CleanupStaleRecoverySessions, NeverRemovesALiveSession) {
  TempDir dir;
  dir.write("session_S.json", session_json("S", "0"));
  dir.write("chunk_S_1.bin", "");
  for (const char* name : {"session_S.json", "chunk_S_1.bin"}) dir.set_mtime(name, NOW - 10 * WEEK);
  {
    LiveLock live(dir / "session_S.json");
    ASSERT_TRUE(live.locked());
    EXPECT_FALSE(claim_kept_session(dir.path(), "S"));
    cleanup_stale_recovery_sessions(WEEK, dir.path(), clock_at(NOW));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"chunk_S_1.bin", "session_S.json"}));
  }
  // Once the process ends (its lock with it), the session is an old one.
  EXPECT_TRUE(claim_kept_session(dir.path(), "S"));
  cleanup_stale_recovery_sessions(WEEK, dir.path(), clock_at(NOW));
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace tervanholt::audio
