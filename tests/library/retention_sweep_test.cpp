/*
 * Checks the sweep that deletes local recordings according to the retention policy in the
 * settings. The policy is read first; unless it keeps everything, the sweep opens the recordings
 * folder, goes through the rows of finished recordings, removes their files and marks those rows
 * deleted. Its report counts files deleted, files already gone and failures, and a row whose file
 * was refused stays live, so it is tried again next time. The last test covers the removal helper
 * directly, which must stay below its base folder and not pass through links.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/log_capture.h"
#include "library_fixture.h"
#include "upload/remove_beneath.h"

namespace tervanholt::upload {
namespace {

using namespace library_testing;

constexpr seconds DAYS_30{2'592'000};
constexpr std::string_view LOG_TARGET = "tervanholt_lib::commands::library";

class RetentionSweep : public LibraryTest {};

// A missing or unknown word means keeping the files, the choice that deletes nothing. Matching is
// exact, so DAYS_30 in capitals does not select the 30-day policy.
TEST_F(RetentionSweep, PolicyComesFromTheSettingsWord) {
  EXPECT_EQ(stored_local_retention(*db_), LocalRetention::KeepUntilDeleted);  // missing
  struct Case {
    std::string stored;
    LocalRetention policy;
  } cases[] = {
      {"days_30", LocalRetention::Days30},
      {"after_upload_and_transcription", LocalRetention::AfterUploadAndTranscription},
      {"keep_until_deleted", LocalRetention::KeepUntilDeleted},
      {"days30", LocalRetention::KeepUntilDeleted},  // the JSON word is not a settings word
      {"DAYS_30", LocalRetention::KeepUntilDeleted},
  };
  for (const auto& c : cases) {
    set_policy(c.stored);
    EXPECT_EQ(stored_local_retention(*db_), c.policy) << c.stored;
  }
  // Dropping the table makes the read itself fail, which must stay distinguishable from a setting
  // that is merely absent.
  auto c = raw();
  ASSERT_TRUE(c.exec("DROP TABLE settings").has_value());
  // An unreadable setting is the database's failure, never a policy.
  const auto unreadable = stored_local_retention(*db_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, UploadError::Kind::Database);
}

// (synced or skipped or neither) x processed x policy x age, with the 30-day
// boundary a tenth of a second wide.
TEST_F(RetentionSweep, WhatEachPolicyDeletes) {
  enum Upload { Synced, Skipped, Neither };
  const seconds DAY{86'400};
  // 30 days less 100 ms is still too young and exactly 30 days is old enough, so the comparison
  // must not round to whole seconds or days.
  const nanoseconds ages[] = {DAY, DAYS_30 - milliseconds(100), DAYS_30, DAYS_30 * 2};
  // 90 days forward, so even the 60-day-old rows are created after the clock's starting point.
  clock_->advance(DAYS_30 * 3);
  const UtcTime now = clock_->utc_now();

  for (auto policy : {LocalRetention::KeepUntilDeleted, LocalRetention::Days30,
                      LocalRetention::AfterUploadAndTranscription}) {
    SCOPED_TRACE(std::string(settings_word(policy)));
    set_policy(settings_word(policy));
    // Rows of the previous policy would otherwise be swept again and spoil the counts. Their files
    // may stay, since this sweep goes by rows.
    ASSERT_TRUE(raw().exec("DELETE FROM local_recordings").has_value());
    struct Planted {
      std::string meeting;
      fs::path file;
      bool expect_deleted;
    };
    std::vector<Planted> planted;
    for (Upload upload : {Synced, Skipped, Neither}) {
      for (bool processed : {true, false}) {
        for (std::size_t a = 0; a < std::size(ages); ++a) {
          // Policy, upload state, processed flag and age index make the name unique, so a failure
          // message tells which combination broke.
          const std::string meeting =
              fmt::format("{}-{}-{}-{}", settings_word(policy), int(upload), processed, a);
          const fs::path file = plant(folder_ / (meeting + ".ogg"));
          const UtcTime created = now - duration_cast<system_clock::duration>(ages[a]);
          row(meeting, file,
              {.created = created,
               .synced = upload == Synced ? std::optional(created) : std::nullopt,
               .processed = processed ? std::optional(now) : std::nullopt,
               .skipped = upload == Skipped});
          // Skipping the upload counts as being done with it, just like a finished one, but
          // transcription must be complete in either case. Of the 24 rows per policy 8 are
          // candidates: two upload states times four ages.
          const bool candidate = upload != Neither && processed;
          const bool old_enough = ages[a] >= DAYS_30;
          // This gives 8 deletions after upload and transcription, 4 under the 30-day policy, for
          // the ages of 30 and 60 days, and none when files are kept.
          const bool deleted = candidate && (policy == LocalRetention::AfterUploadAndTranscription ||
                                             (policy == LocalRetention::Days30 && old_enough));
          planted.push_back({meeting, file, deleted});
        }
      }
    }
    const SweepReport report = sweep_local_recordings(*db_);
    std::uint32_t expected_deleted = 0;
    for (const auto& p : planted) {
      EXPECT_EQ(fs::exists(p.file), !p.expect_deleted) << p.meeting;
      EXPECT_EQ(row_state(p.meeting), p.expect_deleted ? "deleted" : "live") << p.meeting;
      expected_deleted += p.expect_deleted;
    }
    EXPECT_EQ(report, (SweepReport{expected_deleted, 0, 0}));
  }
}

TEST_F(RetentionSweep, NeverRemovesTheWrongFile) {
  testing::LogCapture log(LOG_TARGET);
  // This policy has no age limit, so each refusal below is due to the path and not to a young
  // file.
  set_policy("after_upload_and_transcription");
  const fs::path outside = plant(home() / "outside.ogg", "outside");
  const fs::path other = plant(folder_ / "other.ogg", "other");
  fs::create_directories(folder_ / "sub");
  plant(folder_ / "sub" / "inner.ogg");
  fs::create_directories(folder_ / "dir.ogg");
  fs::create_directories(home() / "outdir");
  plant(home() / "outdir" / "x.ogg", "x");
  fs::create_directory_symlink(home() / "outdir", folder_ / "linkdir");
  fs::create_symlink(outside, folder_ / "link-out.ogg");
  fs::create_symlink(other, folder_ / "link-in.ogg");
  // A link to itself makes any lookup that follows it fail with ELOOP, which stands for a file
  // whose state cannot be determined.
  fs::create_symlink(folder_ / "loop.ogg", folder_ / "loop.ogg");

  struct Case {
    std::string meeting;
    fs::path path;
    // A file already removed by hand ends as deleted too, because there is nothing left to remove.
    // Refused rows remain live.
    std::string state_after;
  } cases[] = {
      {"recording", plant(folder_ / "recording.ogg"), "deleted"},
      {"removed-by-hand", folder_ / "gone.ogg", "deleted"},
      {"link-to-outside", folder_ / "link-out.ogg", "live"},
      {"link-to-inside", folder_ / "link-in.ogg", "live"},
      {"the-folder", folder_, "live"},
      {"sub-folder", folder_ / "sub", "live"},
      {"folder-named-ogg", folder_ / "dir.ogg", "live"},
      {"minutes", plant(folder_ / "Weekly sync.md", "# notes"), "live"},
      {"chunk", plant(folder_ / "chunk_s1_1000.bin", "pcm"), "live"},
      {"session", plant(folder_ / "session_s1.json", "{}"), "live"},
      {"outside", outside, "live"},
      {"through-linked-folder", folder_ / "linkdir" / "x.ogg", "live"},
      {"stat-fails", folder_ / "loop.ogg", "live"},
  };
  for (const auto& c : cases) done_row(c.meeting, c.path);

  // 13 rows: recording.ogg is deleted, gone.ogg was already missing, and the other 11 are refused.
  EXPECT_EQ(sweep_local_recordings(*db_), (SweepReport{1, 1, 11}));
  for (const auto& c : cases) EXPECT_EQ(row_state(c.meeting), c.state_after) << c.meeting;
  EXPECT_FALSE(fs::exists(folder_ / "recording.ogg"));
  for (const fs::path& survivor :
       {outside, other, folder_ / "sub" / "inner.ogg", folder_ / "dir.ogg", folder_ / "Weekly sync.md",
        folder_ / "chunk_s1_1000.bin", folder_ / "session_s1.json", home() / "outdir" / "x.ogg"}) {
    EXPECT_TRUE(fs::exists(survivor)) << survivor;
  }
  // The links must survive as well as their targets; removing the link itself would also be a
  // wrong deletion.
  for (const fs::path& link : {folder_ / "link-out.ogg", folder_ / "link-in.ogg", folder_ / "linkdir"}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_EQ(log.count("warning local retention could not delete " + (folder_ / "loop.ogg").string() +
                      ": Too many levels of symbolic links (os error 40)"),
            1u);
  EXPECT_EQ(log.count("info local retention sweep (after_upload_and_transcription): SweepReport { deleted: 1, "
                      "already_gone: 1, failed: 11 }"),
            1u);

  // The next sweep finds nothing new: the refused rows fail again, nothing else.
  EXPECT_EQ(sweep_local_recordings(*db_), (SweepReport{0, 0, 11}));
}

TEST_F(RetentionSweep, RowsThatNoLongerNameTheFileStayLive) {
  done_row("m-1", folder_ / "new.ogg");
  // The path must match as well as the meeting. If a row is given a new file while a sweep is
  // running, the result for the old file must not mark the new one deleted. No matching row is
  // still a success.
  ASSERT_TRUE(db_->mark_recordings_deleted({{"m-1", (folder_ / "old.ogg").string()}}).has_value());
  EXPECT_EQ(row_state("m-1"), "live");
  ASSERT_TRUE(db_->mark_recordings_deleted({{"m-1", (folder_ / "new.ogg").string()}}).has_value());
  EXPECT_EQ(row_state("m-1"), "deleted");
}

TEST_F(RetentionSweep, KeepUntilDeletedTouchesNothingAndLogsNothing) {
  // No policy is set here, so the default applies. Had the sweep tried to read the dropped table,
  // a warning would appear in this log.
  testing::LogCapture log(LOG_TARGET);
  const fs::path file = plant(folder_ / "kept.ogg");
  done_row("m-1", file);
  // Rows that cannot be read show that they were never read.
  auto c = raw();
  ASSERT_TRUE(c.exec("DROP TABLE local_recordings").has_value());
  EXPECT_EQ(sweep_local_recordings(*db_), SweepReport{});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(log.lines().empty());
}

// A skipped sweep returns the same zero report as one that found nothing to do, so the log line is
// what tells them apart.
TEST_F(RetentionSweep, SkippedSweepsSayWhy) {
  testing::LogCapture log(LOG_TARGET);
  set_policy("days_30");
  auto c = raw();
  ASSERT_TRUE(c.exec("DROP TABLE local_recordings").has_value());
  EXPECT_EQ(sweep_local_recordings(*db_), SweepReport{});
  EXPECT_EQ(log.count("warning local retention sweep skipped: Database error: no such table: local_recordings"), 1u);

  // HOME is a file: the recordings folder cannot be made.
  const fs::path file_home = plant(home() / "not-a-folder");
  ::setenv("HOME", file_home.c_str(), 1);
  // The recordings table is still missing, yet the message is about the folder: the folder is
  // opened before the rows are read.
  EXPECT_EQ(sweep_local_recordings(*db_), SweepReport{});
  EXPECT_EQ(log.count("warning local retention sweep skipped: Could not open the recordings folder: Not a "
                      "directory (os error 20)"),
            1u);
}

TEST_F(RetentionSweep, RemovalNeverFollowsALinkOnTheWay) {
  fs::create_directories(home() / "outdir");
  const fs::path target = plant(home() / "outdir" / "x.ogg");
  fs::create_directory_symlink(home() / "outdir", folder_ / "sub");
  fs::create_symlink(target, folder_ / "y.ogg");
  fs::create_directories(folder_ / "dir.ogg");

  // The path lies below the folder by its text, but sub is a link that leads outside. Checking the
  // text alone would delete the target.
  EXPECT_FALSE(remove_beneath(folder_, folder_ / "sub" / "x.ogg").has_value());
  auto link = remove_beneath(folder_, folder_ / "y.ogg");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text(), "not a regular file");
  auto dir = remove_beneath(folder_, folder_ / "dir.ogg");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "not a regular file");
  // The base folder itself is not a valid target, and neither is a path outside it, even when a
  // regular file is there.
  EXPECT_FALSE(remove_beneath(folder_, folder_).has_value());
  EXPECT_FALSE(remove_beneath(folder_, home() / "outdir" / "x.ogg").has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(folder_ / "dir.ogg"));

  // A real subfolder is accepted, so it is links that are refused and not depth.
  const fs::path file = plant(folder_ / "deeper" / "z.ogg");
  EXPECT_TRUE(remove_beneath(folder_, file).has_value());
  EXPECT_FALSE(fs::exists(file));
  auto again = remove_beneath(folder_, file);
  ASSERT_FALSE(again.has_value());
  // The error keeps its errno, so a caller can tell a file that is already gone from one that
  // could not be removed.
  EXPECT_EQ(again.error().errnum, ENOENT);
}

}  // namespace
}  // namespace tervanholt::upload
