/*
 * Checks how uploads, downloads and copied recordings are turned into new files without replacing
 * anything already on disk. Each test works in a Downloads folder below a temporary home, calls
 * the function under test, then compares the returned path or the exact error text with what is
 * really in the folder. Failures in the middle of a write are provoked in a forked child with a
 * small file size limit, so the test process keeps its own limits. After a failure the folder is
 * inspected as well, because a partial file left behind would be as wrong as a missing error.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process.h"
#include "upload/downloads_dir.h"
#include "upload/new_files.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates an existing file and reports no error; a failed setup shows up only in the checks that
// follow.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Lists one level only, and folders and links count as names too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The fixture creates the folder up front, so a test that needs a missing folder has to name
// another one.
class NewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(home_.path()) / "Downloads";
    fs::create_directories(folder_);
  }

  // Runs `body` in a child whose files may grow to 4 KiB at most, with
  // SIGXFSZ ignored so a write past the limit fails with EFBIG; the text the
  // child reports.
  template <class Body>
  std::string in_small_file_limit(Body body) {
    // The pipe is the only way back for the result: the child has its own copy of memory, so
    // variables changed by the body stay unchanged in the parent. Files the body creates are on
    // the shared disk and can be checked afterwards.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limit are equal. The limit applies to files and not to pipes, so the report
      // below still gets through.
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The body returns text instead of asserting, since a gtest failure recorded in the child
      // would be lost when it leaves through _exit.
      const std::string text = body();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // Reads until end of file, which comes only once every write end is closed; that is why the
    // parent closes its own first. Draining before waitpid also keeps a child with a long report
    // from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed or was killed by a signal fails here, even if its text looked right.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
  }

  test_support::TempHome home_;
  fs::path folder_;
};

// The number goes before the last extension, so archive.tar.gz becomes archive.tar (1).gz. A name
// whose only dot is the leading one, like .env, has no extension and gets the number at the end.
TEST_F(NewFiles, TakenNamesGetNumberedVariantsAndNothingIsReplaced) {
  write(folder_ / "notes.md", "old");
  write(folder_ / "README", "old");
  write(folder_ / ".env", "old");
  write(folder_ / "archive.tar.gz", "old");
  // A dangling link is a taken name too: its target must not be created.
  fs::create_symlink(fs::path(home_.path()) / "target.md", folder_ / "link.md");
  // The order matters: the second notes.md gets (2) only because the first case has just created
  // notes (1).md.
  struct Case {
    std::string name, expect;
  } cases[] = {
      {"notes.md", "notes (1).md"},   {"notes.md", "notes (2).md"},       {"README", "README (1)"},
      {".env", ".env (1)"},           {"archive.tar.gz", "archive.tar (1).gz"}, {"link.md", "link (1).md"},
      {"fresh.md", "fresh.md"},
  };
  for (const auto& c : cases) {
    auto r = write_new_file(folder_, c.name, bytes("new " + c.expect));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, folder_ / c.expect);
    EXPECT_EQ(read(*r), "new " + c.expect);
  }
  for (const auto* old : {"notes.md", "README", ".env", "archive.tar.gz"}) EXPECT_EQ(read(folder_ / old), "old");
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "target.md"));
}

TEST_F(NewFiles, AThousandTakenNamesAreAnError) {
  write(folder_ / "x.md", "0");
  // Together with x.md this takes 1000 names, x (1).md to x (999).md being the numbered ones,
  // which is where the search gives up.
  for (int n = 1; n < 1000; ++n) write(folder_ / ("x (" + std::to_string(n) + ").md"), "n");
  auto r = write_new_file(folder_, "x.md", bytes("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Too many files named x.md in " + folder_.string());
  EXPECT_EQ(names_in(folder_).size(), 1000u);
  EXPECT_EQ(read(folder_ / "x.md"), "0");
}

TEST_F(NewFiles, NamesThatAreNotOneComponentAreRefused) {
  // With this folder in place a/b.txt could really be created, so its refusal comes from the name
  // and not from a missing parent.
  fs::create_directories(folder_ / "a");
  for (std::string name : {"a/b.txt", "../escape.txt", "/tmp/abs.txt", "..", ".", ""}) {
    auto r = unique_path(folder_, name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "Refusing to write outside " + folder_.string()) << name;
  }
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"a"});
  EXPECT_TRUE(fs::is_empty(folder_ / "a"));
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "escape.txt"));
}

// Only a taken name moves on to the next number. Any other error ends the search at once, since
// another number would not cure a missing folder.
TEST_F(NewFiles, CreationFailuresOtherThanATakenNameStop) {
  auto r = write_new_file(folder_ / "missing", "a.md", bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Could not create " + (folder_ / "missing" / "a.md").string() + ": No such file or directory (os error 2)");
  // The explicit length keeps the embedded NUL; without it the string would end after the first
  // letter and be a valid name.
  auto nul = unique_path(folder_, std::string("a\0b.md", 6));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().message().ends_with(": Invalid argument (os error 22)")) << nul.error().message();
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(NewFiles, AFailedWriteLeavesNoFile) {
  const std::string text = in_small_file_limit([&] {
    // 64 KiB is 16 times the limit, so the file is created and the failure comes during writing,
    // when there is something to clean up.
    auto r = write_new_file(folder_, "big.bin", std::vector<std::uint8_t>(64 * 1024, 7));
    return r ? std::string("written") : r.error().message();
  });
  EXPECT_EQ(text, "Could not write " + (folder_ / "big.bin").string() + ": File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(NewFiles, CopiesStreamTheSourceAndAFailedCopyLeavesNoFile) {
  const fs::path source = fs::path(home_.path()) / "recording.ogg";
  std::string contents;
  // 31 is odd, so the low byte runs through all 256 values, NUL and newline included, before
  // repeating. The 100,000 bytes also exceed the 4 KiB limit used below.
  for (int i = 0; i < 100'000; ++i) contents += static_cast<char>(i * 31);
  write(source, contents);
  auto copy = copy_into_new_file(source, folder_, "recording.ogg");
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(*copy, folder_ / "recording.ogg");
  EXPECT_EQ(read(*copy), contents);
  auto second = copy_into_new_file(source, folder_, "recording.ogg");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, folder_ / "recording (1).ogg");

  // Reading the large source is not limited; only the growth of the copy is, so the error belongs
  // to the writing side.
  const std::string text = in_small_file_limit([&] {
    auto r = copy_into_new_file(source, folder_, "again.ogg");
    return r ? std::string("copied") : r.error().message();
  });
  EXPECT_EQ(text, "Could not copy the recording: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(folder_ / "again.ogg"));
  EXPECT_EQ(read(source), contents);
}

TEST_F(NewFiles, AnUnreadableSourceCreatesNothing) {
  // Opening a pipe for reading normally waits for a writer, and none ever comes here.
  const fs::path fifo = fs::path(home_.path()) / "pipe.ogg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path source;
    std::string error;
  } cases[] = {
      {fs::path(home_.path()) / "missing.ogg", "Could not read the recording: No such file or directory (os error 2)"},
      {fifo, "Could not read the recording: not a regular file"},  // must not block
      {folder_, "Could not read the recording: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = copy_into_new_file(c.source, folder_, "copy.ogg");
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The source has to be checked before the target is created, or an empty copy.ogg would remain.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(NewFiles, RacingWritersGetDifferentFiles) {
  constexpr int WRITERS = 8;
  // Sized in advance so that each thread assigns only its own element and no lock is needed.
  std::vector<fs::path> paths(WRITERS);
  {
    // The inner scope joins all threads when the vector is destroyed, before the paths are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < WRITERS; ++i) {
      threads.emplace_back([&, i] {
        auto r = write_new_file(folder_, "same.md", bytes("writer " + std::to_string(i)));
        if (r) paths[static_cast<std::size_t>(i)] = *r;
      });
    }
  }
  // A failed writer leaves an empty path. A single one would still count as distinct, but the
  // content check below catches it.
  std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(WRITERS));
  for (int i = 0; i < WRITERS; ++i) EXPECT_EQ(read(paths[static_cast<std::size_t>(i)]), "writer " + std::to_string(i));
}

TEST_F(NewFiles, TheDownloadsFolderIsCreatedWhenMissing) {
  shell::Paths paths;
  paths.home = home_.path();
  // Two levels are missing, so the parents have to be created as well.
  paths.download_dir = fs::path(home_.path()) / "deep" / "Saved files";
  auto made = downloads_dir(paths);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, paths.download_dir);
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(downloads_dir(paths), made);  // an existing folder is fine

  paths.download_dir.clear();
  EXPECT_EQ(downloads_dir(paths), fs::path(home_.path()));  // no download folder: home

  write(fs::path(home_.path()) / "file", "x");
  // A regular file stands where a parent folder is needed, so creation fails instead of falling
  // back to home.
  paths.download_dir = fs::path(home_.path()) / "file" / "Downloads";
  auto blocked = downloads_dir(paths);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "Could not open " + paths.download_dir.string() + ": Not a directory (os error 20)");

  auto none = downloads_dir(shell::Paths{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Could not locate a folder to save into: no download or home folder is known");
}

}  // namespace
}  // namespace tervanholt::upload
