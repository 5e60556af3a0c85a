#include "audio/recording_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/process.h"
#include "temp_dir.h"

extern char** environ;

namespace tervanholt::audio {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(WriteNewRecording, NeverReplacesAFileAndLeavesOnlyThePrivateResult) {
  TempDir dir;
  dir.write("recording_5.ogg", "keep");
  dir.write("recording_5_1.ogg", "keep");
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  auto p = write_new_recording(dir.path(), "recording_", 5, bytes);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->filename(), "recording_5_2.ogg");
  EXPECT_EQ(dir.read("recording_5_2.ogg"), std::string("\1\2\3"));
  EXPECT_EQ(dir.read("recording_5.ogg"), "keep");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"recording_5.ogg", "recording_5_1.ogg", "recording_5_2.ogg"}));
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the free name is a taken name, never a way out.
  TempDir outside;
  outside.write("victim", "precious");
  fs::create_symlink(outside / "victim", dir / "recovered_9.ogg");
  auto q = write_new_recording(dir.path(), "recovered_", 9, bytes);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->filename(), "recovered_9_1.ogg");
  EXPECT_EQ(outside.read("victim"), "precious");

  auto missing = write_new_recording(dir / "nope", "recording_", 5, bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

std::string read_whole(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

constexpr std::size_t KILL_TEST_BYTES = 1 << 20;
constexpr const char* KILL_TEST_FOLDER = "TH_RECORDING_KILL_FOLDER";

std::vector<std::uint8_t> kill_test_bytes() {
  std::vector<std::uint8_t> bytes(KILL_TEST_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// The child of the test below: writes recordings until it is killed.
TEST(WriteNewRecording, DISABLED_WritesUntilKilled) {
  const char* folder = std::getenv(KILL_TEST_FOLDER);
  if (!folder) GTEST_SKIP() << "only run by KillMidWriteNeverLeavesAShortRecording";
  const auto bytes = kill_test_bytes();
  for (std::int64_t second = 0;; ++second) {
    ASSERT_TRUE(write_new_recording(folder, "recording_", second, bytes));
    if (second == 0) {
      std::printf("\nready\n");  // the kill lands in one of the writes after this
      std::fflush(stdout);
    }
  }
}

// A kill while a recording is written leaves nothing short under a
// recording's name: the name appears only with the whole file behind it.
TEST(WriteNewRecording, KillMidWriteNeverLeavesAShortRecording) {
  TempDir dir;
  // In memory where possible: a process killed inside a sync waits for the
  // disk, and this test kills many.
  test::TinyFilesystem memory(dir.path(), "64m");
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env[KILL_TEST_FOLDER] = dir.path().string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto want_bytes = kill_test_bytes();
  const std::string want(want_bytes.begin(), want_bytes.end());
  std::mt19937 rng(22);
  std::uniform_int_distribution<int> delay_us(0, 15'000);
  int complete = 0;
  for (int round = 0; round < 10; ++round) {
    auto child = test_support::ChildProcess::spawn(
        self, {"--gtest_filter=WriteNewRecording.DISABLED_WritesUntilKilled", "--gtest_also_run_disabled_tests"},
        env);
    ASSERT_TRUE(child);
    std::optional<std::string> line;
    while ((line = child->read_line()) && *line != "ready") {
    }
    ASSERT_TRUE(line) << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child->kill(SIGKILL);
    ASSERT_TRUE(child->wait());
    for (const auto& name : dir.names()) {
      if (name.starts_with(".")) continue;  // a hidden temporary a kill left behind
      ASSERT_TRUE(name.starts_with("recording_")) << name;
      const std::string bytes = read_whole(dir / name);
      ASSERT_EQ(bytes.size(), want.size()) << name;
      EXPECT_TRUE(bytes == want) << name;
      ++complete;
      fs::remove(dir / name);
    }
  }
  EXPECT_GE(complete, 10);  // each writer finished its first file
}

}  // namespace
}  // namespace tervanholt::audio
