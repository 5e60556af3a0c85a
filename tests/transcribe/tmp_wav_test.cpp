#include "transcribe/tmp_wav.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

// The "tmp" folder of private mode, below a folder of the test's own.
struct PrivateTmp {
  PrivateTmp() { fs::create_directories(tmp); }
  test::TempDir dir;
  const fs::path private_mode = dir / "private-mode";
  const fs::path tmp = private_mode / "tmp";
};

TEST(JobWav, IsNewPrivateLockedForItsLifeAndGoneAfterwards) {
  const PrivateTmp folder;
  const fs::path& tmp = folder.tmp;
  const mode_t old_mask = ::umask(0);
  auto wav = JobWav::create(tmp);
  ::umask(old_mask);
  ASSERT_TRUE(wav) << wav.error().message();
  const fs::path path = wav->path();
  EXPECT_EQ(path.parent_path(), tmp);
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav")))
      << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(locked_by_someone(path));

  // A clean-up while the job lives leaves it alone, and the job can still
  // write through its descriptor.
  remove_stale_wavs(tmp);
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
  const PrivateTmp folder;
  const fs::path& tmp = folder.tmp;
  test::TempDir outside;
  auto live = JobWav::create(tmp);
  ASSERT_TRUE(live);
  // A job of another program: its lock is held on another open file.
  write(tmp / "other-program.wav", "RIFF");
  base::UniqueFd other(::open((tmp / "other-program.wav").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  for (const char* name : {"stale.wav", "KEEP.WAV", ".wav", "notes.txt", "take.wav.bak"}) write(tmp / name, "x");
  outside.write("target.wav", "x");
  fs::create_symlink(outside / "target.wav", tmp / "link.wav");
  fs::create_directory(tmp / "folder.wav");
  // No job makes a FIFO; one planted there is cleared, without waiting on it.
  ASSERT_EQ(::mkfifo((tmp / "pipe.wav").c_str(), 0600), 0);

  remove_stale_wavs(tmp);

  std::vector<std::string> expected = {".wav",      "KEEP.WAV",     "folder.wav",
                                       "notes.txt", "other-program.wav", "take.wav.bak",
                                       live->path().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(tmp), expected);
  EXPECT_TRUE(fs::exists(outside / "target.wav"));

  // Once the other program's job has ended, its leftover is stale.
  other.close();
  remove_stale_wavs(tmp);
  EXPECT_FALSE(fs::exists(tmp / "other-program.wav"));
  EXPECT_TRUE(fs::exists(live->path()));
}

// "tmp" and "private-mode" are used only as real folders of the user's: one
// planted as a link leads neither the clean-up nor a new WAV elsewhere, and
// a FIFO or a file in their place is refused without waiting on it.
TEST(TmpFolder, APlantedFolderIsNeitherFollowedNorUsed) {
  const PrivateTmp folder;
  const fs::path& private_mode = folder.private_mode;
  const fs::path& tmp = folder.tmp;
  enum class Thing { Link, Fifo, File };
  struct Case {
    const char* name;
    bool private_mode;  // planted in place of "private-mode", else of "tmp"
    Thing thing;
    const char* refusal;
  } cases[] = {
      {"tmp: a link to the user's folder", false, Thing::Link, "is a symbolic link, which is not followed"},
      {"tmp: a FIFO", false, Thing::Fifo, "is not a folder"},
      {"tmp: a file", false, Thing::File, "is not a folder"},
      {"private-mode: a link to the user's folder", true, Thing::Link, "is a symbolic link, which is not followed"},
      {"private-mode: a FIFO", true, Thing::Fifo, "is not a folder"},
      {"private-mode: a file", true, Thing::File, "is not a folder"},
  };
  test::TempDir outside;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(private_mode);
    // The user's folder with a stale-looking recording of theirs, and, for
    // a link in place of "private-mode", a "tmp" folder inside it.
    fs::remove_all(outside.path());
    fs::create_directories(outside / "tmp");
    fs::permissions(outside.path(), fs::perms(0755));
    write(outside / "take.wav", "RIFF");
    write(outside / "tmp" / "take.wav", "RIFF");
    const fs::path at = c.private_mode ? private_mode : tmp;
    fs::create_directories(at.parent_path());
    switch (c.thing) {
      case Thing::Link:
        fs::create_symlink(outside.path(), at);
        break;
      case Thing::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Thing::File:
        write(at, "not a folder");
        break;
    }

    remove_stale_wavs(tmp);
    auto wav = JobWav::create(tmp);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error().message(), "File error: wav: " + at.string() + " " + c.refusal);
    EXPECT_TRUE(fs::exists(outside / "take.wav"));
    EXPECT_TRUE(fs::exists(outside / "tmp" / "take.wav"));
    EXPECT_EQ(names(outside.path()), (std::vector<std::string>{"take.wav", "tmp"}));
    EXPECT_EQ(fs::status(outside.path()).permissions(), fs::perms(0755));
  }
}

}  // namespace
}  // namespace tervanholt::transcribe
