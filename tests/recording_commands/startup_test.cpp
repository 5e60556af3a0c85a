// What the real program does with the recordings folder when it starts:
// sessions last saved seven days ago or earlier are removed with their chunks,
// newer ones stay and are offered for recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/json.h"
#include "fakes.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
using tervanholt::test_support::ChildProcess;
using tervanholt::test_support::ProgramEnv;

namespace {

// The stream is flushed and closed when this returns, so a file time set afterwards is not
// overwritten by a late write.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A session last saved at `saved_at`, its files written then as well.
void keep_session(const fs::path& folder, const std::string& id, std::int64_t saved_at) {
  const auto session = folder / ("session_" + id + ".json");
  const auto chunk = folder / ("chunk_" + id + "_1000.bin");
  write_file(session, Json{{"duration", 1}, {"projectId", nullptr}, {"savedAt", saved_at}, {"sessionId", id}}.dump());
  // 48,000 frames of 2 channels at 4 bytes each make 384,000 bytes, which agrees with the duration
  // of 1 in the session file.
  write_file(chunk, std::string(384'000, '\0'));  // one second of silence
  // Access and modification time, in that order. They are set after both writes, since writing
  // would move the modification time back to now.
  const timespec times[2] = {{saved_at, 0}, {saved_at, 0}};
  for (const auto& path : {session, chunk}) ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

TEST(ProgramStart, RemovesStaleRecoverySessionsAndOffersTheRest) {
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto folder = program_env.recordings();
  fs::create_directories(folder);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Eight days is past the seven-day limit and six days is within it. A whole day of margin on
  // either side keeps the time the test itself takes from mattering.
  keep_session(folder, "stale", now - 8 * 86'400);
  keep_session(folder, "recent", now - 6 * 86'400);
  // Saved while the clock said 2001, but its audio is from today: it stays.
  keep_session(folder, "wrongclock", 1'000'000'000);
  ::utimensat(AT_FDCWD, (folder / "chunk_wrongclock_1000.bin").c_str(), nullptr, 0);

  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "get_recovery_info", "args": {}})"));
  // End of input ends the program, and that in turn ends the read loop below.
  child->close_stdin();
  std::optional<Json> answer;
  // Reads to the end of the output instead of stopping at the answer. Lines that are not JSON
  // parse to a discarded value and are skipped, as are objects without id 1.
  while (auto line = child->read_line()) {
    auto j = Json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("id", 0) == 1) answer = j;
  }
  ASSERT_TRUE(answer);
  // Two sessions survive the cleanup but the answer holds one: "recent", whose savedAt is far
  // later than that of "wrongclock".
  EXPECT_EQ((*answer)["ok"]["id"], "recent") << answer->dump();
  EXPECT_TRUE(names_starting(folder, "chunk_stale_").empty());
  EXPECT_TRUE(names_starting(folder, "session_stale").empty());
  EXPECT_EQ(names_starting(folder, "chunk_recent_").size(), 1u);
  EXPECT_EQ(names_starting(folder, "chunk_wrongclock_").size(), 1u);
  EXPECT_EQ(names_starting(folder, "session_wrongclock").size(), 1u);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // True for a normal exit and false for death by a signal; the exit code itself is not checked.
  EXPECT_TRUE(WIFEXITED(*status));
}

TEST(ProgramStart, MovesTheRecordingsFolderFromTheEarlierPlace) {
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto legacy = fs::path(program_env.home()) / "Library" / "Application Support" / "Tervanholt" / "recordings";
  fs::create_directories(legacy);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One minute old, so the cleanup of stale sessions has no reason to remove it.
  keep_session(legacy, "kept", now - 60);

  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "get_recovery_info", "args": {}})"));
  child->close_stdin();
  std::optional<Json> answer;
  while (auto line = child->read_line()) {
    auto j = Json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("id", 0) == 1) answer = j;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["id"], "kept") << answer->dump();
  // The answer alone would not show where the session was found, so the chunk is looked up in the
  // new folder and the old one must be gone.
  EXPECT_EQ(names_starting(program_env.recordings(), "chunk_kept_").size(), 1u);
  EXPECT_FALSE(fs::exists(legacy));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
}
