// The windows' saved state on disk: what is written reads back, whatever
// else lies there is set aside with a warning, and a saved state is fitted to
// the window and the monitors it comes back to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/paths.h"
#include "shell/desktop/window_state_file.h"
#include "support/process.h"

using namespace tervanholt;
using shell::LogicalSize;
using shell::desktop::SavedWindowState;
using shell::desktop::SavedWindowStates;
using shell::desktop::ScreenRect;
namespace fs = std::filesystem;

namespace {

// Exercises the saving, reading and fitting of window states through the public functions of
// shell::desktop, with real files in a temporary home. The fixture works out where the state file
// belongs, put() plants raw bytes there, and state() builds both inputs and expected results. The
// file tests plant or write something, read it back and compare entries and warnings, or look at
// the disk itself. The fitting test at the end needs no fixture and touches no disk.
class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // paths_ comes first because file_ is derived from it. Neither step may create the folder: the
    // first-start test asserts that it is still absent.
    paths_ = shell::Paths::from_env(home_.env());
    file_ = shell::desktop::window_state_path(paths_);
  }
  void put(const std::string& text) {
    // An ofstream does not create missing parents. Repeated calls are harmless, which the case
    // table relies on when it plants one text after another.
    fs::create_directories(file_.parent_path());
    // The temporary stream truncates what the previous case left and closes at the end of the
    // statement, so the bytes are in the file before the reader opens it. Embedded NULs are
    // written too, since the string's own length counts.
    std::ofstream(file_, std::ios::binary) << text;
  }

  test_support::TempHome home_;
  shell::Paths paths_;
  fs::path file_;
};

// Leaving out x and y means no saved position, which differs from a position of 0, 0. The flags
// keep their defaults.
SavedWindowState state(std::uint32_t w, std::uint32_t h, std::optional<int> x = std::nullopt,
                       std::optional<int> y = std::nullopt) {
  SavedWindowState s;
  s.size = {w, h};
  s.x = x;
  s.y = y;
  return s;
}

}  // namespace

TEST_F(WindowStateFile, LivesInTheProgramsConfigurationFolder) {
  EXPECT_EQ(file_, fs::path(home_.env().at("XDG_CONFIG_HOME")) / "com.dunmere.tervanholt" / "window-state.json");
}

TEST_F(WindowStateFile, WhatIsWrittenReadsBackPrivatelyAndWholly) {
  // The negative x is deliberate: a window partly off the left edge is a valid state and must
  // survive the round trip.
  SavedWindowState main = state(1024, 700, -20, 40);
  main.maximized = true;
  SavedWindowState other = state(400, 300);
  other.fullscreen = true;
  other.decorated = false;
  const SavedWindowStates windows{{"main", main}, {"oauth", other}};
  // The folder does not exist yet on a first start.
  ASSERT_FALSE(fs::exists(file_.parent_path()));
  ASSERT_TRUE(shell::desktop::write_window_states(file_, windows));
  auto read = shell::desktop::read_window_states(file_);
  // front() is evaluated only when the expectation fails, so it is never called on an empty list.
  EXPECT_TRUE(read.warnings.empty()) << read.warnings.front();
  EXPECT_EQ(read.windows, windows);

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. 0600
  // leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Written again: replaced, and no temporary file left beside it.
  ASSERT_TRUE(shell::desktop::write_window_states(file_, {{"main", state(800, 600)}}));
  // "oauth" is gone: a write replaces the whole map and does not merge. The extra parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ(shell::desktop::read_window_states(file_).windows, (SavedWindowStates{{"main", state(800, 600)}}));
  std::size_t files = 0;
  // The state file counts 1 and any other entry 100, so a leftover beside it would give 101 and a
  // leftover alone 100.
  for (const auto& e : fs::directory_iterator(file_.parent_path())) files += e.path() == file_ ? 1 : 100;
  EXPECT_EQ(files, 1u);
}

TEST_F(WindowStateFile, AMissingFileIsAFirstStartWithoutAWarning) {
  auto read = shell::desktop::read_window_states(file_);
  EXPECT_TRUE(read.windows.empty());
  EXPECT_TRUE(read.warnings.empty());
}

TEST_F(WindowStateFile, WhateverElseLiesThereIsSetAsideWithAWarning) {
  // A valid entry used in two ways: beside a broken "main" it must survive as "other", while under
  // a missing or wrong version it must be dropped with the rest.
  const std::string good = R"({"width":800,"height":600,"x":10,"y":20,"maximized":false,"fullscreen":false,"decorated":true})";
  struct Case {
    const char* what;
    std::string text;
    // 0 where the whole file is refused, 1 where only "main" is. The NUL case passes its length,
    // 13 + 1 + 13 = 27, because a plain C string would end at the NUL.
    std::size_t kept;  // entries read
  } cases[] = {
      {"empty", "", 0},
      {"cut short", R"({"version":1,"windows":{"main":{"width":8)", 0},
      {"not JSON", "\x01\x02 binary \xff", 0},
      {"a NUL inside", std::string("{\"version\":1,\0\"windows\":{}}", 27), 0},
      {"an array", "[1,2,3]", 0},
      {"no version", R"({"windows":{"main":)" + good + "}}", 0},
      {"another version", R"({"version":2,"windows":{"main":)" + good + "}}", 0},
      {"version as text", R"({"version":"1","windows":{"main":)" + good + "}}", 0},
      {"windows not a map", R"({"version":1,"windows":[1]})", 0},
      {"too deep", std::string(500, '[') + std::string(500, ']'), 0},
      {"an entry not a map", R"({"version":1,"windows":{"main":7,"other":)" + good + "}}", 1},
      {"width missing", R"({"version":1,"windows":{"main":{"height":600},"other":)" + good + "}}", 1},
      {"zero width", R"({"version":1,"windows":{"main":{"width":0,"height":600},"other":)" + good + "}}", 1},
      {"negative height", R"({"version":1,"windows":{"main":{"width":10,"height":-6},"other":)" + good + "}}", 1},
      {"huge width", R"({"version":1,"windows":{"main":{"width":18446744073709551615,"height":6},"other":)" + good + "}}",
       1},
      {"fractional width", R"({"version":1,"windows":{"main":{"width":800.5,"height":600},"other":)" + good + "}}", 1},
      {"width as text", R"({"version":1,"windows":{"main":{"width":"800","height":600},"other":)" + good + "}}", 1},
      {"x far away", R"({"version":1,"windows":{"main":{"width":8,"height":6,"x":99999999,"y":0},"other":)" + good + "}}",
       1},
      {"flag not a boolean", R"({"version":1,"windows":{"main":{"width":8,"height":6,"maximized":1},"other":)" + good +
                                 "}}",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.text);
    auto read = shell::desktop::read_window_states(file_);
    EXPECT_EQ(read.windows.size(), c.kept);
    if (c.kept) EXPECT_EQ(read.windows.at("other"), state(800, 600, 10, 20));
    // One warning in either case, whether the whole file or a single entry was refused.
    EXPECT_EQ(read.warnings.size(), 1u);
  }
}

TEST_F(WindowStateFile, ForwardFieldsAndAHalfPositionAreTolerated) {
  // x is 5 and y is missing, so x is dropped as well, without a warning and without losing the
  // size.
  put(R"({"version":1,"note":"x","windows":{"main":{"width":800,"height":600,"x":5,"colour":"blue"}}})");
  auto read = shell::desktop::read_window_states(file_);
  EXPECT_TRUE(read.warnings.empty());
  // A position is both coordinates or none.
  EXPECT_EQ(read.windows.at("main"), state(800, 600));
}

TEST_F(WindowStateFile, AnOversizedFileIsNotRead) {
  std::string text = R"({"version":1,"windows":{"main":{"width":800,"height":600}},"pad":")";
  // The padding alone is as long as the limit, so the whole text exceeds it. It is otherwise valid
  // JSON with a good entry, which leaves size as the only reason to refuse it.
  text += std::string(shell::desktop::MAX_WINDOW_STATE_FILE_BYTES, 'x') + "\"}";
  put(text);
  auto read = shell::desktop::read_window_states(file_);
  EXPECT_TRUE(read.windows.empty());
  ASSERT_EQ(read.warnings.size(), 1u);
  EXPECT_NE(read.warnings[0].find("too large"), std::string::npos) << read.warnings[0];
}

TEST_F(WindowStateFile, NeitherALinkNorAFolderNorAFifoIsRead) {
  const fs::path elsewhere = fs::path(home_.path()) / "elsewhere.json";
  // The link's target holds a valid state, so following the link would show up as a non-empty
  // result.
  std::ofstream(elsewhere) << shell::desktop::window_states_text({{"main", state(800, 600)}});
  fs::create_directories(file_.parent_path());

  fs::create_symlink(elsewhere, file_);
  auto linked = shell::desktop::read_window_states(file_);
  EXPECT_TRUE(linked.windows.empty());
  EXPECT_EQ(linked.warnings.size(), 1u);
  // Removes the link and not its target, freeing the name for the folder.
  fs::remove(file_);

  fs::create_directory(file_);
  EXPECT_EQ(shell::desktop::read_window_states(file_).warnings.size(), 1u);
  fs::remove(file_);

  // Opening a FIFO for reading normally waits for a writer, so a regression here would hang the
  // test instead of failing an expectation.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  // Never blocks on a FIFO nobody writes.
  EXPECT_EQ(shell::desktop::read_window_states(file_).warnings.size(), 1u);
}

TEST_F(WindowStateFile, WritingReplacesALinkInsteadOfFollowingIt) {
  const fs::path target = fs::path(home_.path()) / "target";
  std::ofstream(target) << "precious";
  fs::create_directories(file_.parent_path());
  fs::create_symlink(target, file_);
  ASSERT_TRUE(shell::desktop::write_window_states(file_, {{"main", state(800, 600)}}));
  // is_symlink looks at the name itself without following it, so this proves that the link was
  // replaced.
  EXPECT_FALSE(fs::is_symlink(file_));
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "precious");
}

TEST_F(WindowStateFile, AFolderThatIsALinkOrCannotBeMadeIsAnError) {
  const fs::path real = fs::path(home_.path()) / "real-folder";
  fs::create_directories(real);
  // Only the grandparent is made, so the folder's own name is free to become a link.
  fs::create_directories(file_.parent_path().parent_path());
  fs::create_directory_symlink(real, file_.parent_path());
  auto linked = shell::desktop::write_window_states(file_, {{"main", state(800, 600)}});
  // Must stop the test here, since error() may only be read when there is no value.
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, shell::desktop::WindowStateError::Kind::Folder);
  // Not even a temporary file may have gone through the link.
  EXPECT_TRUE(fs::is_empty(real));
  fs::remove(file_.parent_path());

  // A file where the folder should be.
  std::ofstream(file_.parent_path()) << "x";
  auto blocked = shell::desktop::write_window_states(file_, {{"main", state(800, 600)}});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("window state folder"), std::string::npos) << blocked.error().message();
}

TEST(FitSavedState, SizesStayWithinTheWindowsLimitsAndPositionsOnAMonitor) {
  // The monitors cover x 0 to 1920 and 1920 to 3200; the second is 56 pixels shorter. At width
  // 800, x = -700 leaves 100 pixels showing and is kept, while -780 leaves 20 and loses its
  // position. The point 2000, 1040 lies right of the first monitor and below the second's 1024.
  const std::vector<ScreenRect> two_monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // Width and height are limited separately: 100 x 50 becomes 400 x 300, and 5000 x 4000 becomes
  // 2000 x 1500 under the maximum below.
  const LogicalSize min{400, 300};
  const LogicalSize max{2000, 1500};
  struct Case {
    const char* what;
    SavedWindowState saved;
    // Without a value there is no upper bound, so 5000 x 4000 stays.
    std::optional<LogicalSize> max;
    // With an empty list no position can be confirmed, so even 100, 100 is dropped and only the
    // size remains.
    std::vector<ScreenRect> monitors;
    SavedWindowState expect;
  } cases[] = {
      {"as saved", state(800, 600, 100, 100), max, two_monitors, state(800, 600, 100, 100)},
      {"too small", state(100, 50, 100, 100), max, two_monitors, state(400, 300, 100, 100)},
      {"too large", state(5000, 4000, 0, 0), max, two_monitors, state(2000, 1500, 0, 0)},
      {"no maximum", state(5000, 4000, 0, 0), std::nullopt, two_monitors, state(5000, 4000, 0, 0)},
      {"on the second monitor", state(800, 600, 2500, 300), max, two_monitors, state(800, 600, 2500, 300)},
      {"partly off the left edge", state(800, 600, -700, 10), max, two_monitors, state(800, 600, -700, 10)},
      {"only a sliver shows", state(800, 600, -780, 10), max, two_monitors, state(800, 600)},
      {"a monitor since unplugged", state(800, 600, 3300, 100), max, two_monitors, state(800, 600)},
      {"below every monitor", state(800, 600, 100, 1070), max, two_monitors, state(800, 600)},
      {"in the gap below the smaller monitor", state(800, 600, 2000, 1040), max, two_monitors, state(800, 600)},
      {"no monitor known", state(800, 600, 100, 100), max, {}, state(800, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::desktop::fit_saved_state(c.saved, min, c.max, c.monitors), c.expect);
  }
  // The flags come through as they are.
  SavedWindowState flags = state(800, 600);
  // Both are set at once to show that fitting does not settle one against the other.
  flags.maximized = flags.fullscreen = true;
  flags.decorated = false;
  EXPECT_EQ(shell::desktop::fit_saved_state(flags, min, max, two_monitors), flags);
}
