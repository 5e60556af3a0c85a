#include "transcribe/tmp_wav.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/temp_dir.h"

namespace tervanholt::transcribe {
namespace {

namespace fs = std::filesystem;

// Whether some open file description holds the file's lock.
bool locked_by_someone(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JobWav, IsNewPrivateLockedForItsLifeAndGoneAfterwards) {
  test::TempDir dir;
  const mode_t old_mask = ::umask(0);
  auto wav = JobWav::create(dir.path());
  ::umask(old_mask);
  ASSERT_TRUE(wav) << wav.error().message();
  const fs::path path = wav->path();
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav")))
      << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(locked_by_someone(path));

  // A clean-up while the job lives leaves it alone, and the job can still
  // write through its descriptor.
  remove_stale_wavs(dir.path());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(::write(wav->fd(), "RIFF", 4), 4);

  // Moving hands the file over; the moved-from one removes nothing.
  JobWav moved = std::move(*wav);
  wav->remove();
  EXPECT_TRUE(fs::exists(path));
  moved.remove();
  EXPECT_FALSE(fs::exists(path));
  moved.remove();
}

TEST(RemoveStaleWavs, TakesOnlyTheWavFilesNoLiveJobHolds) {
  test::TempDir dir;
  test::TempDir outside;
  auto live = JobWav::create(dir.path());
  ASSERT_TRUE(live);
  // A job of another program: its lock is held on another open file.
  dir.write("other-program.wav", "RIFF");
  base::UniqueFd other(::open((dir / "other-program.wav").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  for (const char* name : {"stale.wav", "KEEP.WAV", ".wav", "notes.txt", "take.wav.bak"}) dir.write(name, "x");
  outside.write("target.wav", "x");
  fs::create_symlink(outside / "target.wav", dir / "link.wav");
  fs::create_directory(dir / "folder.wav");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);

  remove_stale_wavs(dir.path());

  std::vector<std::string> expected = {".wav",     "KEEP.WAV",  "folder.wav", "notes.txt", "other-program.wav",
                                       "pipe.wav", "take.wav.bak", live->path().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(dir.path()), expected);
  EXPECT_TRUE(fs::exists(outside / "target.wav"));

  // Once the other program's job has ended, its leftover is stale.
  other.close();
  remove_stale_wavs(dir.path());
  EXPECT_FALSE(fs::exists(dir / "other-program.wav"));
  EXPECT_TRUE(fs::exists(live->path()));
}

}  // namespace
}  // namespace tervanholt::transcribe
