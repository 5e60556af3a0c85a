/*
 * Checks the sweep that deletes recordings nobody saved, and the name test that picks its
 * candidates. The first run only stores the current time as a lower bound; later runs delete a
 * file when its name fits, its modification time lies between that bound and one week ago, and no
 * database row leads to it. The tests plant files with chosen times, move a fake clock forward,
 * run the sweep and look at the disk. Files next to each limit differ by a single nanosecond.
 */
#include <gtest/gtest.h>

#include "capture/log_capture.h"
#include "library_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace library_testing;

constexpr seconds DAY{86'400};
constexpr seconds WEEK{604'800};

class OrphanSweep : public LibraryTest {
 protected:
  // A failed read and a setting that was never stored both come back as nullopt.
  std::optional<std::string> since() const {
    auto v = db_->get_setting(std::string(ORPHAN_SWEEP_SINCE_KEY));
    return v ? *v : std::nullopt;
  }
};

TEST_F(OrphanSweep, TheFirstRunOnlyFixesItsBound) {
  const fs::path old = plant(folder_ / "recording_old.ogg", "a", START - DAY * 60);
  // One second more than a week old, so age alone would allow removal; only the missing bound
  // protects it.
  const fs::path week = plant(folder_ / "recording_week.ogg", "b", START - WEEK - seconds(1));
  EXPECT_EQ(orphan_sweep(*db_), 0u);
  EXPECT_EQ(since(), "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(week));

  // Later starts keep the bound, and files from before it stay for good.
  clock_->advance(DAY * 30);
  EXPECT_EQ(orphan_sweep(*db_), 0u);
  EXPECT_EQ(since(), "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(week));
}

TEST_F(OrphanSweep, RemovesOnlyUnreferencedUnsavedRecordingsAWeekOld) {
  testing::LogCapture log("tervanholt_lib::commands::library");
  ASSERT_EQ(orphan_sweep(*db_), 0u);  // bound = START
  clock_->advance(DAY * 8);
  // Now is START plus 8 days, so the window runs from START to START plus 1 day, both ends
  // included.
  const UtcTime now = clock_->utc_now();
  const UtcTime old = START + DAY;  // after the bound, a week before now

  fs::create_directory_symlink(folder_, home() / "alias");
  // Old enough itself, so a sweep that followed the link in the folder would have a reason to
  // delete it.
  const fs::path outside_target = plant(home() / "target.ogg", "target", old);
  fs::create_symlink(outside_target, folder_ / "recording_link.ogg");
  fs::create_directories(folder_ / "recording_dir.ogg");

  // Each file differs from a removable one in few respects. At exactly now minus a week it goes,
  // one nanosecond younger it stays; at START it goes, one nanosecond earlier it stays. The prefix
  // is case-sensitive, so Recording_1.ogg stays, while the extension is not, so recovered_1.OGG
  // goes.
  struct Case {
    fs::path file;
    bool removed;
  } cases[] = {
      {plant(folder_ / "recording_old.ogg", "", old), true},
      {plant(folder_ / "recovered_1.OGG", "", old), true},
      {plant(folder_ / "recording_.ogg", "", old), true},
      {plant(folder_ / "recording_exactly.ogg", "", now - WEEK), true},
      {plant(folder_ / "recording_nearly.ogg", "", now - WEEK + nanoseconds(1)), false},
      {plant(folder_ / "recording_young.ogg", "", now - DAY * 6), false},
      {plant(folder_ / "recording_before.ogg", "", START - nanoseconds(1)), false},
      {plant(folder_ / "recording_at_bound.ogg", "", START), true},
      {plant(folder_ / "Recording_1.ogg", "", old), false},
      {plant(folder_ / "recording_1.ogg.bak", "", old), false},
      {plant(folder_ / "recording_1.oggx", "", old), false},
      {plant(folder_ / "notes.md", "", old), false},
      {plant(folder_ / "recording_row.ogg", "", old), false},
      {plant(folder_ / "recording_alias.ogg", "", old), false},
      {plant(folder_ / "recording_queued.ogg", "", old), false},
      {plant(folder_ / "recording_dots.ogg", "", old), false},
      {plant(folder_ / "recording_slashes.ogg", "", old), false},
      {plant(folder_ / "recording_trailing.ogg", "", old), true},
      {plant(folder_ / "recording_via_link.ogg", "", old), false},
      {plant(folder_ / "recording_misnamed_link.ogg", "", old), true},
      {plant(folder_ / "recording_reached.ogg", "", old), false},
      {plant(folder_ / "recording_hard.ogg", "", old), true},
      {plant(folder_ / "recording_namesake.ogg", "", old), true},
      {folder_ / "recording_link.ogg", false},
      {folder_ / "recording_dir.ogg", false},
  };
  row("m-row", folder_ / "recording_row.ogg");
  // Referenced only through a path that resolves to the file.
  row("m-alias", home() / "alias" / "recording_alias.ogg");
  // A queue entry protects its file just as a recording row does.
  queue_row("e-1", folder_ / "recording_queued.ogg");
  // Other spellings of a kept file's path; one that does not resolve keeps nothing.
  fs::create_directories(folder_ / "sub");
  row("m-dots", folder_ / "sub" / ".." / "recording_dots.ogg");
  row("m-slashes", folder_.string() + "//recording_slashes.ogg");
  row("m-trailing", folder_.string() + "/recording_trailing.ogg/");
  // A link as the last component keeps what it leads to, not its namesake.
  fs::create_directories(home() / "links");
  fs::create_symlink(folder_ / "recording_via_link.ogg", home() / "links" / "kept.ogg");
  row("m-via-link", home() / "links" / "kept.ogg");
  // The row leads to recording_reached.ogg, which stays. The file in the folder that merely shares
  // the link's name is not referenced and goes.
  fs::create_symlink(folder_ / "recording_reached.ogg", home() / "links" / "recording_misnamed_link.ogg");
  row("m-misnamed", home() / "links" / "recording_misnamed_link.ogg");
  // The same file under another canonical path, and another file of the same name.
  fs::create_hard_link(folder_ / "recording_hard.ogg", home() / "hard.ogg");
  row("m-hard", home() / "hard.ogg");
  plant(home() / "elsewhere" / "recording_namesake.ogg", "", old);
  row("m-namesake", home() / "elsewhere" / "recording_namesake.ogg");
  set_mtime(folder_ / "recording_link.ogg", old);

  // The nine cases marked true: old, recovered, empty suffix, exactly a week, at the bound,
  // trailing slash, misnamed link, hard link and namesake.
  EXPECT_EQ(orphan_sweep(*db_), 9u);
  // symlink_status looks at the entry itself, so a link counts as present whatever its target is.
  for (const auto& c : cases) EXPECT_EQ(fs::symlink_status(c.file).type() == fs::file_type::not_found, c.removed) << c.file;
  EXPECT_TRUE(fs::is_symlink(folder_ / "recording_link.ogg"));
  EXPECT_TRUE(fs::exists(outside_target));
  EXPECT_EQ(log.count("info orphan sweep removed 9 unsaved recording(s)"), 1u);
}

TEST_F(OrphanSweep, AnUnreadableBoundRemovesNothing) {
  ASSERT_TRUE(db_->set_setting(std::string(ORPHAN_SWEEP_SINCE_KEY), "yesterday").has_value());
  clock_->advance(DAY * 30);
  // 29 days old and newer than START, so with a readable bound it would be removed.
  const fs::path file = plant(folder_ / "recording_1.ogg", "", START + DAY);
  EXPECT_EQ(orphan_sweep(*db_), 0u);
  EXPECT_TRUE(fs::exists(file));
  // The bad value is kept and not replaced by a fresh bound.
  EXPECT_EQ(since(), "yesterday");
}

// Only the last path component counts, and the file need not exist. An empty middle part is
// accepted, but a name that is not valid UTF-8 is refused, and so is a path ending in two dots.
TEST(UnsavedRecordingName, Table) {
  struct Case {
    std::string path;
    bool unsaved;
  } cases[] = {
      {"/r/recording_.ogg", true},       {"/r/recording_1.OGG", true},  {"/r/recovered_2024.oGg", true},
      {"recording_x.ogg", true},         {"/r/Recording_1.ogg", false}, {"/r/recording_1.ogg.bak", false},
      {"/r/recording_1", false},         {"/r/recording_1.opus", false}, {"/r/rec_1.ogg", false},
      {"/r/recording_\xFF.ogg", false},  {"/r/recording_1.ogg/..", false}, {"/r/chunk_x_1.ogg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unsaved_recording_name(c.path), c.unsaved) << c.path;
}

}  // namespace
}  // namespace tervanholt::upload
