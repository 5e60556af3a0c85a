/*
 * Runs the read, delete and rename guards for recordings against real files in a temporary home.
 * The fixture fills a recordings folder with good recordings, near misses, a link, a pipe and a
 * subfolder, and puts another folder next to it. The tests pass those paths to the guards and
 * compare the result, the exact error text and what is left on disk. One test also swaps a folder
 * for a link from a second thread while deletes run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/storage_dir.h"
#include "base/fd.h"
#include "commands/path_guards.h"
#include "commands/recording_files.h"
#include "support/process.h"

using namespace tervanholt;
namespace fs = std::filesystem;
using commands::recording::delete_recording;
using commands::recording::ensure_in_recordings_dir;
using commands::recording::is_deletable_recording;
using commands::recording::read_recording_bytes;

namespace {

constexpr const char* kOutside = "Access denied: path is outside the recordings directory";
// Delete gives this text even for a file outside the folder, while reading and the rename guard
// answer such a path with kOutside.
constexpr const char* kNotRecording = "Access denied: not a recording in the recordings directory";

// Builds the same tree afresh for each test, so a test may delete or add files without affecting
// the next one.
class RecordingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // Asked for only after HOME points to the temporary home; the other way round the tests would
    // write into the user's real folder.
    dir_ = audio::storage_dir();
    fs::create_directories(dir_);
    sibling_ = dir_.parent_path() / "recordings-x";
    fs::create_directories(sibling_);
    write(dir_ / "a.ogg", "OggS-a");
    write(dir_ / "x.OGG", "OggS-x");
    // To std::filesystem this name is all stem with an empty extension, so it does not count as a
    // recording.
    write(dir_ / ".ogg", "dot");
    write(dir_ / "chunk_s1_1000.bin", "chunk");
    write(dir_ / "session_s1.json", "{}");
    write(dir_ / "notes.txt", "text");
    fs::create_directories(dir_ / "sub");
    write(dir_ / "sub" / "deep.wav", "RIFF");
    write(sibling_ / "b.ogg", "OggS-b");
    write(home_.path() + "/outside.ogg", "secret");
    // The path lies inside the folder but resolves to a file outside it, so a check on the
    // spelling alone would let it through.
    fs::create_symlink(home_.path() + "/outside.ogg", dir_ / "link.ogg");
    ::mkfifo((dir_ / "pipe.ogg").c_str(), 0600);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next line runs. An existing file is overwritten.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  test_support::TempHome home_;
  fs::path dir_, sibling_;
};

}  // namespace

TEST_F(RecordingsFolder, ReadingIsGuardedToTheFolder) {
  struct Case {
    fs::path path;
    std::string expect;  // file contents, or the error text (prefix)
    bool ok;
  } cases[] = {
      {dir_ / "a.ogg", "OggS-a", true},
      {dir_ / "sub" / ".." / "a.ogg", "OggS-a", true},
      {dir_ / "chunk_s1_1000.bin", "chunk", true},  // any file inside may be read
      {dir_ / "missing.ogg", "Failed to read recording file: No such file or directory (os error 2)", false},
      {sibling_ / "b.ogg", kOutside, false},
      {dir_ / "link.ogg", kOutside, false},
      {dir_ / ".." / "recordings-x" / "b.ogg", kOutside, false},
      {dir_, "Failed to read recording file: Is a directory (os error 21)", false},
      {dir_ / "pipe.ogg", "Failed to read recording file: not a regular file", false},  // must not block
  };
  for (const auto& c : cases) {
    // The path goes in unresolved, so the guard itself has to deal with the `..` and the link.
    auto r = read_recording_bytes(c.path.string());
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.expect) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      // The whole text must match, including the system's error number.
      EXPECT_EQ(r.error(), c.expect) << c.path;
    }
  }
}

TEST_F(RecordingsFolder, OnlyRecordingFilesInsideMayBeDeleted) {
  // The predicate compares resolved paths, so the folder is resolved too; a link higher up in the
  // temporary path would otherwise make every comparison fail.
  const fs::path folder = fs::canonical(dir_);
  struct Case {
    fs::path path;
    bool deletable;
  } cases[] = {
      {dir_ / "a.ogg", true},          {dir_ / "x.OGG", true},
      {dir_ / "sub" / "deep.wav", true}, {dir_ / ".ogg", false},
      {dir_ / "chunk_s1_1000.bin", false}, {dir_ / "session_s1.json", false},
      {dir_ / "notes.txt", false},     {dir_, false},
      {dir_ / "sub", false},           {sibling_ / "b.ogg", false},
      {dir_ / "pipe.ogg", false},
  };
  // First the predicate alone, on paths with links and `..` already removed. The deletes below
  // take raw paths and so cover the resolving as well.
  for (const auto& c : cases)
    EXPECT_EQ(is_deletable_recording(fs::weakly_canonical(c.path), folder), c.deletable) << c.path;

  EXPECT_TRUE(delete_recording((dir_ / "x.OGG").string()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "x.OGG"));
  EXPECT_TRUE(delete_recording((dir_ / "x.OGG").string()).has_value());  // already gone: fine
  // Each refusal has its own reason: wrong kind of file, a link leading out, a file next door, and
  // a name without a stem.
  for (const auto& p : {dir_ / "chunk_s1_1000.bin", dir_ / "session_s1.json", dir_ / "link.ogg", sibling_ / "b.ogg", dir_ / ".ogg"}) {
    auto r = delete_recording(p.string());
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error(), kNotRecording) << p;
  }
  // Neither the link's target nor the neighbour's file may be touched by the refused deletes.
  EXPECT_TRUE(fs::exists(home_.path() + "/outside.ogg"));
  EXPECT_TRUE(fs::exists(sibling_ / "b.ogg"));
}

// A NUL would end the path early and name another file: such a path is refused.
TEST_F(RecordingsFolder, APathWithANulIsRefused) {
  using namespace std::string_literals;
  // The `s` suffix keeps all five characters, NUL included; a plain literal would end at once and
  // append nothing. Read as a C string, the result names the existing a.ogg.
  const std::string path = (dir_ / "a.ogg").string() + "\0.txt"s;
  auto deleted = delete_recording(path);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Failed to delete recording file: Invalid argument (os error 22)");
  auto read = read_recording_bytes(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Failed to read recording file: Invalid argument (os error 22)");
  EXPECT_FALSE(ensure_in_recordings_dir(path).has_value());
  // Had the path been cut at the NUL, this is the file the delete would have removed.
  EXPECT_TRUE(fs::exists(dir_ / "a.ogg"));
}

// A folder inside the recordings folder swapped for a link to an outside
// folder, again and again, while deletes run: whatever the timing, the
// outside file is never deleted. Bounded in time.
TEST_F(RecordingsFolder, DeleteNeverFollowsAFolderSwappedForALink) {
  const fs::path outside = fs::path(home_.path()) / "elsewhere";
  fs::create_directories(outside);
  write(outside / "take.ogg", "precious");
  fs::create_directories(dir_ / "swap");
  fs::create_symlink(outside, dir_ / "swap_link");
  // The real folder, whatever name it has at the moment.
  base::UniqueFd real(::open((dir_ / "swap").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real);

  // Counted in the swapping thread and read in the test's thread, hence atomic.
  std::atomic<long> swaps{0};
  // Stopped and joined however the test ends.
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The exchange is a single step, so the name `swap` is there at every moment, as either the
      // real folder or the link. Two ordinary renames would leave a gap in which deletes merely
      // find nothing.
      if (::renameat2(AT_FDCWD, (dir_ / "swap").c_str(), AT_FDCWD, (dir_ / "swap_link").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  // The loop ends after two seconds or 50,000 tries, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int deleted_inside = 0, tries = 0;
  while (std::chrono::steady_clock::now() < deadline && tries < 50'000) {
    ++tries;
    // Created through the open descriptor, so the file lands in the real folder even while that
    // folder is called `swap_link`. O_CREAT also accepts a file left over from a try whose delete
    // did not reach it.
    base::UniqueFd file(::openat(real.get(), "take.ogg", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    file.close();
    (void)delete_recording((dir_ / "swap" / "take.ogg").string());
    // The delete's own result is ignored, because success and refusal are both right depending on
    // the moment. Looking through the descriptor tells whether the real folder's file went.
    if (::faccessat(real.get(), "take.ogg", F_OK, 0) != 0) ++deleted_inside;
    ASSERT_TRUE(fs::exists(outside / "take.ogg"))
        << "the outside file was deleted after " << tries << " tries";
  }
  swapper.request_stop();
  swapper.join();
  // Without swaps, or without a delete that worked, the loop would have passed while proving
  // nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(deleted_inside, 0);  // the deletes did run against the real folder
}

// Compares whole path components: `/a/recordings-x` begins with the characters of `/a/recordings`,
// yet its second component differs. A path equal to the prefix counts as inside, and a trailing
// slash on the prefix changes nothing.
TEST(PathGuards, ComponentWisePrefix) {
  using commands::recording::starts_with_components;
  EXPECT_TRUE(starts_with_components("/a/rec/x.ogg", "/a/rec"));
  EXPECT_TRUE(starts_with_components("/a/rec", "/a/rec"));
  EXPECT_TRUE(starts_with_components("/a/rec", "/a/rec/"));
  EXPECT_FALSE(starts_with_components("/a/recordings-x/x.ogg", "/a/recordings"));
  EXPECT_FALSE(starts_with_components("/a", "/a/rec"));
}

TEST(PathGuards, MissingFolderIsReported) {
  test_support::TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  // The home itself exists, so error 2 can only concern the recordings folder, which was not
  // created here.
  auto r = ensure_in_recordings_dir(home.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Recordings directory unavailable: No such file or directory (os error 2)");
}

TEST_F(RecordingsFolder, OnlyRecordingFilesMayBeRenamedAndRegistered) {
  using commands::recording::ensure_recording_file_in_recordings_dir;
  // Has a recording's extension but a chunk's name, so the extension alone must not be enough.
  write(dir_ / "chunk_x_1.ogg", "chunk");
  const fs::path folder = fs::canonical(dir_);
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {dir_ / "a.ogg", ""},
      {dir_ / "x.OGG", ""},
      {dir_ / "sub" / "deep.wav", ""},
      {dir_, kNotRecording},
      {dir_ / "sub", kNotRecording},
      {dir_ / "chunk_s1_1000.bin", kNotRecording},
      {dir_ / "chunk_x_1.ogg", kNotRecording},
      {dir_ / "session_s1.json", kNotRecording},
      {dir_ / "notes.txt", kNotRecording},
      {dir_ / ".ogg", kNotRecording},
      {dir_ / "pipe.ogg", kNotRecording},
      {dir_ / "link.ogg", kOutside},
      {sibling_ / "b.ogg", kOutside},
      {dir_ / "missing.ogg", "Failed to read recording file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = ensure_recording_file_in_recordings_dir(c.path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      // An accepted path comes back resolved: `sub/deep.wav` relative to dir_ is expected under
      // the canonical folder.
      EXPECT_EQ(*r, folder / c.path.lexically_relative(dir_)) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}
