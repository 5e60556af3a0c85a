/*
 * Checks renaming, discarding, counting and looking up recordings against real files and a real
 * SQLite database. Each test plants files in the fixture's recordings folder, adds rows where
 * references matter, calls the library function, and then checks both the returned value or error
 * text and what is left on disk. Renames work on paths alone, while discards and meeting lookups
 * also depend on database rows. Database failures are produced by dropping a table through a
 * second connection.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "library_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace library_testing;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds nothing to the fixture; the class exists because TEST_F takes the suite name from it.
class Rename : public LibraryTest {};

// The cases share one folder and run in order, so earlier results matter: recording_42.ogg becomes
// "Weekly sync.ogg", and recording_43.ogg must then settle for "Weekly sync (1).ogg". The
// extension is kept as it was, including the capitals of ".OGG".
TEST_F(Rename, TakesTheDisplayNameInItsFolder) {
  struct Case {
    std::string from, display, to;
  } cases[] = {
      {"recording_42.ogg", "Weekly sync", "Weekly sync.ogg"},
      {"recording_43.ogg", "Weekly sync", "Weekly sync (1).ogg"},
      {"recording_44.ogg", "  Q3: plan/review?  ", "Q3 planreview.ogg"},
      {"recovered_1.OGG", "Retro", "Retro.OGG"},
      {"talk.wav", "\xE3\x80\x80Talk\t", "Talk.wav"},
      {"Weekly sync.ogg", "Weekly sync", "Weekly sync.ogg"},  // already named so: untouched
      // Nothing visible in the display name: the recording keeps its name and
      // its extension, never becoming "ogg" or "ogg (1)".
      {"take.ogg", "\u200B\u200E\u2060", "take.ogg"},
      {"take 2.ogg", "...", "take 2.ogg"},
      {"take 3.wav", " . \u00AD", "take 3.wav"},
      {"\u200B.ogg", "\u202E", "Recording.ogg"},
  };
  for (const auto& c : cases) {
    // The file's contents are its own original name, so reading the result proves that this very
    // file was moved and not another one with the same title.
    const fs::path from = plant(folder_ / c.from, c.from);
    auto r = rename_to_display_name(from, c.display);
    ASSERT_TRUE(r.has_value()) << c.from << ": " << r.error().message();
    EXPECT_EQ(*r, folder_ / c.to);
    EXPECT_EQ(read(*r), c.from);
    // Where the name does not change, source and target are one file, which has to stay.
    if (c.from != c.to) {
      EXPECT_FALSE(fs::exists(from)) << c.from;
    }
  }
}

// Covers folders, a folder with a recording's extension, capture chunks, a session file, minutes,
// a name without extension and a symbolic link. The link points at a genuine recording, so it is
// refused for being a link and not for its target.
TEST_F(Rename, RefusesWhatIsNoRecordingFile) {
  fs::create_directories(folder_ / "sub");
  fs::create_directories(folder_ / "dir.ogg");
  const fs::path recording = plant(folder_ / "recording_1.ogg");
  fs::create_symlink(recording, folder_ / "link.ogg");
  const fs::path cases[] = {
      folder_,
      folder_ / "sub",
      folder_ / "dir.ogg",
      plant(folder_ / "chunk_s1_1000.bin"),
      plant(folder_ / "chunk_x_1.ogg"),
      plant(folder_ / "session_s1.json"),
      plant(folder_ / "Weekly sync.md"),
      plant(folder_ / "no-extension"),
      folder_ / "link.ogg",
  };
  for (const auto& path : cases) {
    auto r = rename_to_display_name(path, "Weekly sync");
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), "Refusing to rename " + path.string() + ": not a recording file");
    // symlink_status does not follow links, so for link.ogg this checks the link itself and not
    // the recording behind it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
  EXPECT_TRUE(fs::is_directory(folder_));
  // Renaming folder_ itself would put the new name beside it, so the parent is checked as well.
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "Weekly sync.ogg"));
  EXPECT_FALSE(fs::exists(folder_ / "Weekly sync.ogg"));
  EXPECT_TRUE(fs::exists(recording));

  // The message starts with the path as given, so the empty path yields just " has no folder".
  for (const char* bare : {"", "/"}) {
    auto r = rename_to_display_name(bare, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string(bare) + " has no folder");
  }
  // A missing file with a recording's name is reported as a failed rename with the system's ENOENT
  // text, not as a refusal.
  auto missing = rename_to_display_name(folder_ / "recording_gone.ogg", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Could not rename " + (folder_ / "recording_gone.ogg").string() +
                                           ": No such file or directory (os error 2)");
}

TEST_F(Rename, AllNamesTaken) {
  plant(folder_ / "T.ogg");
  // With T.ogg this fills all 1000 candidates: the plain name and the numbers 1 to 999. The rename
  // must then give up, name the first candidate in its error and leave the source alone.
  for (int n = 1; n < 1000; ++n) plant(folder_ / ("T (" + std::to_string(n) + ").ogg"));
  const fs::path from = plant(folder_ / "recording_1.ogg", "mine");
  auto r = rename_to_display_name(from, "T");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Too many recordings named T.ogg");
  EXPECT_EQ(read(from), "mine");
}

// Takes the place of link() and fails with EPERM, which Linux reports for a file system without
// hard links. This drives the rename into its other way of claiming a name.
int no_hard_links(const char*, const char*) {
  errno = EPERM;
  return -1;
}

TEST_F(Rename, WithoutHardLinksAnExistingNameIsNeverReplaced) {
  plant(folder_ / "Weekly sync.ogg", "earlier meeting");
  const fs::path from = plant(folder_ / "recording_1.ogg", "this meeting");
  auto r = detail::rename_to_display_name(from, "Weekly sync", &no_hard_links);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, folder_ / "Weekly sync (1).ogg");
  EXPECT_EQ(read(folder_ / "Weekly sync.ogg"), "earlier meeting");
  EXPECT_EQ(read(*r), "this meeting");
  EXPECT_FALSE(fs::exists(from));

  // A folder appearing under the name is not replaced either.
  fs::create_directories(folder_ / "Retro.ogg");
  // The target is an empty folder this time, so the check for a taken name has to count folders as
  // well as files.
  const fs::path second = plant(folder_ / "recording_2.ogg", "second");
  auto r2 = detail::rename_to_display_name(second, "Retro", &no_hard_links);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(*r2, folder_ / "Retro (1).ogg");
  EXPECT_TRUE(fs::is_empty(folder_ / "Retro.ogg"));
}

class Discard : public LibraryTest {};

// A discard needs a path inside the folder, an unsaved recording's name, and no row in either
// local_recordings or upload_queue. The files for the whole table are planted before the first
// call, so each refusal comes from the rule under test and not from a missing file.
TEST_F(Discard, OnlyUnreferencedUnsavedRecordingsInsideGo) {
  const fs::path unsaved = plant(folder_ / "recording_1.ogg");
  const fs::path registered = plant(folder_ / "recording_2.ogg");
  row("m-2", registered);
  const fs::path queued = plant(folder_ / "recovered_3.ogg");
  queue_row("e-3", queued);
  const fs::path outside = plant(home() / "recording_9.ogg", "outside");
  // The link lies inside the folder but its target does not; the expected error shows that the
  // resolved location decides.
  fs::create_symlink(outside, folder_ / "recording_link.ogg");
  struct Case {
    fs::path path;
    std::string error;  // empty: discarded
  } cases[] = {
      {folder_ / "recording_missing.ogg", ""},
      {registered, "This recording belongs to a meeting and is kept"},
      {queued, "This recording belongs to a meeting and is kept"},
      {plant(folder_ / "Weekly sync.md"), "Only an unsaved recording can be discarded"},
      {plant(folder_ / "Weekly sync.ogg"), "Only an unsaved recording can be discarded"},
      {folder_, "Only an unsaved recording can be discarded"},
      {outside, "Access denied: path is outside the recordings directory"},
      {folder_ / "recording_link.ogg", "Access denied: path is outside the recordings directory"},
      {unsaved, ""},
  };
  for (const auto& c : cases) {
    // Success maps to an empty string, so a single comparison covers both outcomes.
    auto r = discard_in(*db_, folder_, c.path.string());
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(unsaved));
  // The outside file is in this list because discarding through the link could have removed its
  // target.
  for (const auto& kept : {registered, queued, outside, folder_ / "Weekly sync.md"}) EXPECT_TRUE(fs::exists(kept));
}

TEST_F(Discard, ADatabaseFailureKeepsTheFile) {
  const fs::path unsaved = plant(folder_ / "recording_1.ogg");
  auto c = raw();
  // Without the queue table nobody can tell whether an upload still needs the file, so the discard
  // has to fail and keep it.
  ASSERT_TRUE(c.exec("DROP TABLE upload_queue").has_value());
  auto r = discard_in(*db_, folder_, unsaved.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Database error: no such table: upload_queue");
  EXPECT_TRUE(fs::exists(unsaved));
}

class Library : public LibraryTest {};

// Only "Weekly sync.ogg" and "talk.WAV" count: 1000 + 24 = 1024 bytes. The extension is matched
// whatever its case. ".ogg" is a bare stem without extension, and the chunk, the folder and the
// link are left out although their names end in .ogg.
TEST_F(Library, SummaryCountsRecordingsOnly) {
  plant(folder_ / "Weekly sync.ogg", std::string(1000, 'a'));
  plant(folder_ / "talk.WAV", std::string(24, 'b'));
  plant(folder_ / "Weekly sync.md", "# minutes");
  plant(folder_ / "chunk_x_1.ogg", std::string(500, 'c'));
  plant(folder_ / ".ogg", "hidden, no extension");
  fs::create_directories(folder_ / "sub.ogg");
  fs::create_symlink(plant(home() / "outside.ogg", "zzz"), folder_ / "link.ogg");
  EXPECT_EQ(summarise(folder_), (RecordingsFolderSummary{folder_.string(), 2, 1024}));
  EXPECT_EQ(to_json(summarise(folder_)).dump(),
            R"({"path":")" + folder_.string() + R"(","count":2,"totalBytes":1024})");
  // A folder that does not exist gives zeros and its own path, not an error.
  EXPECT_EQ(summarise(home() / "missing"), (RecordingsFolderSummary{(home() / "missing").string(), 0, 0}));
}

TEST_F(Library, AMeetingsRecordingMustStillBeAFileInsideTheFolder) {
  const fs::path file = plant(folder_ / "Weekly sync.ogg");
  const fs::path outside = plant(home() / "elsewhere.ogg");
  // The path goes through "sub", which is created below, before the lookup resolves it. The answer
  // is then the plain path without "sub/..".
  row("m-ok", folder_ / "sub" / ".." / "Weekly sync.ogg");
  row("m-gone", folder_ / "gone.ogg");
  row("m-folder", folder_);
  row("m-outside", outside);
  fs::create_directories(folder_ / "sub");
  auto ok = mapped_recording(*db_, "m-ok");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, file);
  // A meeting without a row gets its own message; a row whose path is missing, a folder or outside
  // gets the other.
  struct Case {
    std::string meeting, error;
  } cases[] = {
      {"m-none", "This meeting's recording isn't on this computer."},
      {"m-gone", "This meeting's recording is no longer on this computer."},
      {"m-folder", "This meeting's recording is no longer on this computer."},
      {"m-outside", "This meeting's recording is no longer on this computer."},
  };
  for (const auto& c : cases) {
    auto r = mapped_recording(*db_, c.meeting);
    ASSERT_FALSE(r.has_value()) << c.meeting;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A deleted row is still followed.
  ASSERT_TRUE(db_->mark_recording_deleted("m-ok").has_value());
  EXPECT_TRUE(mapped_recording(*db_, "m-ok").has_value());
  auto c = raw();
  // A failed query must surface as a database error and not pass for a meeting without a
  // recording.
  ASSERT_TRUE(c.exec("DROP TABLE local_recordings").has_value());
  auto failed = mapped_recording(*db_, "m-ok");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Database error: no such table: local_recordings");
}

TEST_F(Library, ReportsInTheirJsonAndLogForms) {
  // Three different numbers, so that swapped fields would show in either form.
  const SweepReport report{3, 1, 2};
  EXPECT_EQ(to_json(report).dump(), R"({"deleted":3,"alreadyGone":1,"failed":2})");
  EXPECT_EQ(debug_text(report), "SweepReport { deleted: 3, already_gone: 1, failed: 2 }");
  // JSON text has to be UTF-8, so the stray byte FF in the path comes out as U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ(to_json(LocalRecordingInfo{"/r/a\xFF.ogg", 12}).dump(), "{\"path\":\"/r/a\xEF\xBF\xBD.ogg\",\"sizeBytes\":12}");
}

}  // namespace
}  // namespace tervanholt::upload
