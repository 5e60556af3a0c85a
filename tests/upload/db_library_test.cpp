/*
 * Exercises the tables beside the upload queue's own state: the recording kept for each meeting,
 * idempotency keys, settings and vault notes. Most checks write the same key twice and look at
 * which columns keep their first value and which take the new one. For recordings the file path
 * decides: the same path keeps the known times, another path starts afresh. The clock is moved
 * between writes so that every stored time shows which write it came from.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace db_testing;
using namespace std::chrono;

class LibraryDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = open_db();
    ASSERT_NE(db_, nullptr);
  }
  // A missing row is recorded as a failure and an empty recording returned, so a caller can
  // compare fields without checking again.
  LocalRecording recording(const std::string& meeting) {
    auto r = db_->get_local_recording(meeting);
    EXPECT_TRUE(r && *r) << meeting;
    return r && *r ? **r : LocalRecording{};
  }
  // Puts the same path in the queue entry and in the recording. mark_synced depends on that match.
  // The recording's remaining fields are left at their defaults.
  void enqueue(const std::string& id, const std::string& meeting, const std::string& path) {
    QueueEntry e = entry(id, meeting, clock_->utc_now());
    e.file_path = path;
    auto r = db_->insert_entry_with_recording(e, LocalRecording{meeting, "u-1", path, clock_->utc_now()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::shared_ptr<UploadDb> db_;
};

TEST_F(LibraryDbTest, AnotherFileForAMeetingStartsWithoutTheOldFilesTimes) {
  const UtcTime t0 = START;
  enqueue("e-1", "m-1", "/r/one.ogg");
  // The clock still stands at START, so the synced and processed times equal t0; only the deletion
  // falls an hour later, at t1.
  ASSERT_TRUE(db_->mark_synced("e-1").has_value());
  ASSERT_TRUE(db_->mark_recording_processed("m-1").has_value());
  clock_->advance(hours(1));
  ASSERT_TRUE(db_->mark_recording_deleted("m-1").has_value());
  const UtcTime t1 = clock_->utc_now();

  // The same file again keeps what is known about it.
  clock_->advance(hours(1));
  // enqueue passes the present time as created_at, two hours after t0, yet the stored row must
  // keep t0.
  enqueue("e-2", "m-1", "/r/one.ogg");
  LocalRecording same = recording("m-1");
  EXPECT_EQ(same.created_at, t0);
  EXPECT_EQ(same.synced_at, t0);
  EXPECT_EQ(same.processed_at, t0);
  EXPECT_EQ(same.deleted_at, t1);

  // A new file is neither synced, processed nor deleted.
  clock_->advance(hours(1));
  const UtcTime t3 = clock_->utc_now();
  enqueue("e-3", "m-1", "/r/two.ogg");
  // Comparing the whole recording catches any time left over from the old file. t3 is three hours
  // after START, the moment of this enqueue.
  EXPECT_EQ(recording("m-1"), (LocalRecording{"m-1", "u-1", "/r/two.ogg", t3, std::nullopt, std::nullopt, false,
                                              std::nullopt}));
}

TEST_F(LibraryDbTest, MarkSyncedMarksOnlyTheUploadedFile) {
  enqueue("e-old", "m-1", "/r/old.ogg");
  clock_->advance(seconds(5));
  // From here the recording names new.ogg, while e-old still names old.ogg. Finishing e-old must
  // not make the newer file look uploaded.
  enqueue("e-new", "m-1", "/r/new.ogg");
  // The older upload finishes after the meeting got a new file.
  ASSERT_TRUE(db_->mark_synced("e-old").has_value());
  EXPECT_EQ(recording("m-1").synced_at, std::nullopt);
  clock_->advance(seconds(5));
  ASSERT_TRUE(db_->mark_synced("e-new").has_value());
  EXPECT_EQ(recording("m-1").synced_at, clock_->utc_now());
}

TEST_F(LibraryDbTest, SkippedRecordingUpsert) {
  LocalRecording r{"m-1", "u-1", "/r/a.ogg", START};
  ASSERT_TRUE(db_->insert_skipped_recording(r).has_value());
  EXPECT_TRUE(recording("m-1").upload_skipped);

  // Deleted and registered again with the same path: stays deleted, still skipped.
  ASSERT_TRUE(db_->mark_recording_deleted("m-1").has_value());
  clock_->advance(seconds(1));
  LocalRecording later = r;
  later.created_at = clock_->utc_now();
  later.user_id = "u-2";
  ASSERT_TRUE(db_->insert_skipped_recording(later).has_value());
  // With an unchanged path the first created_at and the deletion time stay, but the user is taken
  // from the latest call.
  LocalRecording got = recording("m-1");
  EXPECT_EQ(got.deleted_at, START);
  EXPECT_EQ(got.created_at, START);
  EXPECT_EQ(got.user_id, "u-2");

  // A new path is a live file again.
  later.file_path = "/r/b.ogg";
  ASSERT_TRUE(db_->insert_skipped_recording(later).has_value());
  // The new path clears the deletion and takes the created_at that was passed in; the skip
  // remains, because this came through insert_skipped_recording again.
  got = recording("m-1");
  EXPECT_EQ(got.deleted_at, std::nullopt);
  EXPECT_EQ(got.created_at, later.created_at);
  EXPECT_TRUE(got.upload_skipped);

  // Enqueueing the meeting's file clears the skip.
  QueueEntry e = entry("e-1", "m-1", START);
  e.file_path = "/r/b.ogg";
  ASSERT_TRUE(db_->insert_entry_with_recording(e, later).has_value());
  EXPECT_FALSE(recording("m-1").upload_skipped);
  // Any non-zero stored value reads as true.
  exec("UPDATE local_recordings SET upload_skipped = 7;");
  EXPECT_TRUE(recording("m-1").upload_skipped);
}

TEST_F(LibraryDbTest, LiveRecordingsProcessedTimesAndReferencedPaths) {
  ASSERT_TRUE(db_->insert_skipped_recording({"m-1", "u-1", "/r/a.ogg", START}).has_value());
  ASSERT_TRUE(db_->insert_skipped_recording({"m-2", "u-1", "/r/b.ogg", START}).has_value());
  enqueue("e-3", "m-3", "/r/c.ogg");
  QueueEntry finished = entry("e-4", "m-4", START);
  finished.file_path = "/r/a.ogg";  // also named by a recording
  finished.status = UploadStatus::Synced;
  // Stored without a recording, so m-4 may add a path below but must not appear among the live
  // recordings.
  ASSERT_TRUE(db_->insert_entry_with_recording(finished, std::nullopt).has_value());
  ASSERT_TRUE(db_->mark_recording_deleted("m-2").has_value());

  auto live = db_->live_local_recordings();
  ASSERT_TRUE(live.has_value());
  std::vector<std::string> meetings;
  for (const auto& r : *live) meetings.push_back(r.meeting_id);
  // Sorted because the order of the rows is not part of what is checked.
  std::sort(meetings.begin(), meetings.end());
  EXPECT_EQ(meetings, (std::vector<std::string>{"m-1", "m-3"}));
  EXPECT_TRUE(db_->get_local_recording("m-2")->has_value());  // deleted rows still read
  EXPECT_FALSE(db_->get_local_recording("m-9")->has_value());

  auto paths = db_->referenced_file_paths();
  ASSERT_TRUE(paths.has_value());
  std::sort(paths->begin(), paths->end());
  // The paths of deleted recordings are included, hence b.ogg. a.ogg is named by a recording and
  // an entry, and c.ogg likewise, but each is listed once.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/r/a.ogg", "/r/b.ogg", "/r/c.ogg"}));

  clock_->advance(seconds(3));
  const UtcTime first = clock_->utc_now();
  ASSERT_TRUE(db_->mark_recording_processed("m-1").has_value());
  clock_->advance(seconds(3));
  ASSERT_TRUE(db_->mark_recording_processed("m-1").has_value());
  // The second call, three seconds later, succeeds without moving the time: the first processing
  // counts.
  EXPECT_EQ(recording("m-1").processed_at, first);
}

TEST_F(LibraryDbTest, IdempotencyKeysSettingsAndMinutes) {
  IdempotencyKey key{"upload:m-1", "upload", "m-1", "completed", START, START};
  ASSERT_TRUE(db_->upsert_idempotency_key(key).has_value());
  IdempotencyKey again{"upload:m-1", "generate_mom", "m-2", "triggered", START + hours(1), START + hours(1)};
  ASSERT_TRUE(db_->upsert_idempotency_key(again).has_value());
  auto got = db_->get_idempotency_key("upload:m-1");
  ASSERT_TRUE(got && *got);
  // On a repeated key only the status and updated_at follow the second write. Operation, meeting
  // and created_at stay as first stored.
  EXPECT_EQ(**got, (IdempotencyKey{"upload:m-1", "upload", "m-1", "triggered", START, START + hours(1)}));
  EXPECT_FALSE(db_->get_idempotency_key("mom:m-1")->has_value());

  // The outer result tells whether the read worked and the inner one whether a value exists, so a
  // setting never stored is an empty value and not an error.
  EXPECT_EQ(*db_->get_setting("local_retention"), std::nullopt);
  ASSERT_TRUE(db_->set_setting("local_retention", "7d").has_value());
  ASSERT_TRUE(db_->set_setting("local_retention", "never").has_value());
  EXPECT_EQ(*db_->get_setting("local_retention"), "never");

  EXPECT_EQ(*db_->get_vault_note("m-1"), std::nullopt);
  ASSERT_TRUE(db_->set_vault_note("m-1", "/v/a.md", "h1").has_value());
  clock_->advance(seconds(1));
  ASSERT_TRUE(db_->set_vault_note("m-1", "/v/b.md", "h2").has_value());
  // A second note for the meeting replaces path and hash together, and updated_at moves with them.
  EXPECT_EQ(*db_->get_vault_note("m-1"), (std::pair<std::string, std::string>{"/v/b.md", "h2"}));
  EXPECT_EQ(query("SELECT updated_at FROM vault_notes"), db_time_text(clock_->utc_now()));
}

}  // namespace
}  // namespace tervanholt::upload
