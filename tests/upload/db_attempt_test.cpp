// The writes of one processor attempt: the attempt counts when it begins,
// and its outcome is written only while the entry is still uploading.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace db_testing;
using namespace std::chrono;

// The key is built from the meeting, so "m-1" gives "upload:m-1". Both times are START, whatever
// the clock says.
IdempotencyKey upload_record(const std::string& meeting) {
  return {"upload:" + meeting, "upload", meeting, "completed", START, START};
}

// Every test here begins with one entry, e-1 for meeting m-1, and no registered recording.
class AttemptDbTest : public DbTest {
 protected:
  void SetUp() override {
    // The base SetUp fills file_, which open_db reads, so it has to run first.
    DbTest::SetUp();
    db_ = open_db();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->insert_entry_with_recording(entry("e-1", "m-1", START), std::nullopt).has_value());
  }
  // Usable only while e-1 is the sole row; tests that add entries read their rows by id instead.
  // If the read fails, the expectation is recorded and an empty entry returned, because ASSERT
  // cannot be used in a function that returns a value.
  QueueEntry stored() {
    auto all = db_->get_entries(std::nullopt, std::nullopt);
    EXPECT_TRUE(all.has_value() && all->size() == 1u);
    return all && !all->empty() ? all->front() : QueueEntry{};
  }
  std::shared_ptr<UploadDb> db_;
};

TEST_F(AttemptDbTest, BeginCountsTheAttemptAndTakesOnlyAPendingEntry) {
  // Leaves a count of 1 and an error behind, so that the attempt below has something to raise to 2
  // and something to clear.
  ASSERT_TRUE(db_->record_retry("e-1", "earlier", ErrorCategory::Retriable).has_value());
  EXPECT_EQ(db_->begin_attempt("e-1"), true);
  QueueEntry e = stored();
  EXPECT_EQ(e.status, UploadStatus::Uploading);
  EXPECT_EQ(e.retry_count, 2u);
  EXPECT_EQ(e.error_message, std::nullopt);
  EXPECT_EQ(e.error_category, std::nullopt);
  EXPECT_EQ(db_->begin_attempt("e-1"), false);  // already uploading
  EXPECT_EQ(stored().retry_count, 2u);
  // An unknown id is answered like an entry in the wrong state: false, not an error.
  EXPECT_EQ(db_->begin_attempt("nope"), false);

  // An attempt without a token is not counted, and is put back as it was.
  exec("UPDATE upload_queue SET status = 'pending'");
  // The false here and in release_attempt below belong together: begin adds nothing, so release
  // must take nothing off, and the count stays at 2. With the default on both sides, as in the
  // outcome table, the count goes from 0 to 1 and back to 0.
  EXPECT_EQ(db_->begin_attempt("e-1", false), true);
  EXPECT_EQ(stored().status, UploadStatus::Uploading);
  EXPECT_EQ(stored().retry_count, 2u);
  EXPECT_EQ(db_->release_attempt("e-1", "Auth token not available", ErrorCategory::AuthExpired, false), true);
  EXPECT_EQ(stored().status, UploadStatus::Pending);
  EXPECT_EQ(stored().retry_count, 2u);
  EXPECT_EQ(stored().error_category, ErrorCategory::AuthExpired);
  EXPECT_EQ(db_->release_attempt("e-1", "x", ErrorCategory::AuthExpired, false), false);  // not uploading
}

// Each outcome is written twice: to an entry that is uploading, where it must take effect, and to
// one cancelled in the meantime, where it must change nothing.
TEST_F(AttemptDbTest, OutcomesOfAnAttempt) {
  struct Case {
    const char* name;
    // An expected<bool> separates three results: true when the outcome was written, false when the
    // entry was not uploading, and an error when the database failed. Comparing with true or false
    // also fails on an error.
    std::function<std::expected<bool, UploadError>(UploadDb&)> write;
    UploadStatus status;
    std::uint32_t retry_count;  // after one counted attempt
    std::optional<std::string> message;
    std::optional<ErrorCategory> category;
    // Counted from the moment the outcome is written. Empty means next_retry_at must be null.
    std::optional<seconds> due_after;
  };
  const Case cases[] = {
      {"release", [](UploadDb& db) { return db.release_attempt("e-1", "Auth expired", ErrorCategory::AuthExpired); },
       UploadStatus::Pending, 0, "Auth expired", ErrorCategory::AuthExpired, std::nullopt},
      // The program ends during the attempt: it is as if it never began.
      {"interrupt", [](UploadDb& db) { return db.interrupt_attempt("e-1", true); }, UploadStatus::Pending, 0,
       std::nullopt, std::nullopt, std::nullopt},
      {"retry", [](UploadDb& db) { return db.retry_attempt("e-1", "HTTP error: x", ErrorCategory::Retriable); },
       UploadStatus::Pending, 1, "HTTP error: x", ErrorCategory::Retriable, seconds(4)},
      {"fail", [](UploadDb& db) { return db.fail_attempt("e-1", "File not found: x"); }, UploadStatus::Failed, 1,
       "File not found: x", ErrorCategory::Permanent, std::nullopt},
      {"cancel", [](UploadDb& db) { return db.cancel_attempt("e-1"); }, UploadStatus::Cancelled, 1, std::nullopt,
       std::nullopt, std::nullopt},
      {"finish", [](UploadDb& db) { return db.finish_attempt("e-1", upload_record("m-1")); }, UploadStatus::Synced, 1, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one row, so whatever an earlier outcome may have left is wiped first.
    // completed_at is cleared by the second reset further down, before the next case starts.
    exec("UPDATE upload_queue SET status = 'pending', retry_count = 0, next_retry_at = NULL, error_message = NULL, "
         "error_category = NULL");
    ASSERT_EQ(db_->begin_attempt("e-1"), true);
    // Moves the time of the outcome away from the time of the beginning; a retry delay measured
    // from the beginning would come out one second short.
    clock_->advance(seconds(1));
    EXPECT_EQ(c.write(*db_), true);
    const QueueEntry e = stored();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retry_count, c.retry_count);
    EXPECT_EQ(e.error_message, c.message);
    EXPECT_EQ(e.error_category, c.category);
    if (c.due_after) {
      EXPECT_EQ(e.next_retry_at, clock_->utc_now() + *c.due_after);
    } else {
      EXPECT_EQ(e.next_retry_at, std::nullopt);
    }
    // Only a finished upload has a completion time; failed and cancelled entries have none.
    EXPECT_EQ(e.completed_at.has_value(), c.status == UploadStatus::Synced);

    // A command cancelled the entry during the attempt: the outcome is not
    // written over it.
    exec("UPDATE upload_queue SET status = 'pending', retry_count = 0, completed_at = NULL");
    // After the retry case next_retry_at still lies four seconds ahead, yet the attempt must
    // begin: begin_attempt looks at the status, not at the due time.
    ASSERT_EQ(db_->begin_attempt("e-1"), true);
    ASSERT_TRUE(db_->cancel_entry("e-1").has_value());
    // This holds for cancel_attempt too: on an entry that is already cancelled it reports false,
    // although the status is the one it would have written.
    EXPECT_EQ(c.write(*db_), false);
    EXPECT_EQ(stored().status, UploadStatus::Cancelled);
    EXPECT_EQ(stored().completed_at, std::nullopt);
  }
}

TEST_F(AttemptDbTest, RetryWaitsLongerWithEachCountedAttempt) {
  // The wait doubles from 4 seconds and is held at 60: attempt 4 waits 32, attempt 5 would reach
  // 64 and gets 60, and attempt 9 gets 60 as well.
  for (const auto& [attempts, wait] : {std::pair{1, 4}, {2, 8}, {3, 16}, {4, 32}, {5, 60}, {9, 60}}) {
    // One less than wanted, since begin_attempt adds the attempt itself: for 3 the row starts at
    // 2, becomes 3 and waits 16 seconds.
    exec("UPDATE upload_queue SET status = 'pending', retry_count = " + std::to_string(attempts - 1));
    ASSERT_EQ(db_->begin_attempt("e-1"), true);
    ASSERT_EQ(db_->retry_attempt("e-1", "x", ErrorCategory::Retriable), true);
    EXPECT_EQ(stored().retry_count, static_cast<std::uint32_t>(attempts));
    EXPECT_EQ(stored().next_retry_at, clock_->utc_now() + seconds(wait)) << attempts;
  }
}

TEST_F(AttemptDbTest, FinishMarksTheRegisteredRecordingSynced) {
  LocalRecording r{"m-2", "u-1", "/rec/m-2.ogg", START, {}, {}, false, {}};
  ASSERT_TRUE(db_->insert_entry_with_recording(entry("e-2", "m-2", START + seconds(1)), r).has_value());
  ASSERT_EQ(db_->begin_attempt("e-2"), true);
  ASSERT_EQ(db_->finish_attempt("e-2", upload_record("m-2")), true);
  // The clock has not moved since the fixture was built, so the time of finishing is START,
  // although the entry's own created_at is a second later.
  EXPECT_EQ(query("SELECT synced_at FROM local_recordings WHERE meeting_id = 'm-2'"), db_time_text(START));
  EXPECT_EQ(query("SELECT status FROM idempotency_keys WHERE key = 'upload:m-2'"), "completed");
}

TEST_F(AttemptDbTest, AFinishThatFailsWritesNothing) {
  LocalRecording r{"m-2", "u-1", "/rec/m-2.ogg", START, {}, {}, false, {}};
  ASSERT_TRUE(db_->insert_entry_with_recording(entry("e-2", "m-2", START + seconds(1)), r).has_value());
  ASSERT_EQ(db_->begin_attempt("e-2"), true);
  // Only the insert of the key is refused; the updates of the queue and the recording would
  // succeed by themselves. Finding both unchanged shows that the three writes stand or fall
  // together.
  exec("CREATE TRIGGER no_key BEFORE INSERT ON idempotency_keys BEGIN SELECT RAISE(ABORT, 'no room'); END");
  EXPECT_FALSE(db_->finish_attempt("e-2", upload_record("m-2")).has_value());
  EXPECT_EQ(query("SELECT status FROM upload_queue WHERE id = 'e-2'"), "uploading");
  EXPECT_EQ(query("SELECT synced_at FROM local_recordings WHERE meeting_id = 'm-2'"), "NULL");
  // Not uploading: nothing to finish, no record.
  ASSERT_TRUE(db_->cancel_entry("e-2").has_value());
  // Without the trigger a key could be stored again, so the count of 0 below comes from the
  // entry's state and not from a refused insert.
  exec("DROP TRIGGER no_key");
  EXPECT_EQ(db_->finish_attempt("e-2", upload_record("m-2")), false);
  EXPECT_EQ(query("SELECT COUNT(*) FROM idempotency_keys"), "0");
}

TEST_F(AttemptDbTest, DeferTouchesOnlyAPendingEntry) {
  // Deferring moves the due time without counting as an attempt, which is why retry_count is still
  // 0 afterwards.
  EXPECT_EQ(db_->defer_entry("e-1", seconds(8)), true);
  EXPECT_EQ(stored().next_retry_at, START + seconds(8));
  EXPECT_EQ(stored().retry_count, 0u);
  EXPECT_EQ(db_->get_next_pending().value(), std::nullopt);
  // Now exactly the due time, START plus 8 seconds. The entry must be offered again, so the
  // comparison with the clock includes equality.
  clock_->advance(seconds(8));
  EXPECT_TRUE(db_->get_next_pending().value().has_value());
  ASSERT_TRUE(db_->cancel_entry("e-1").has_value());
  EXPECT_EQ(db_->defer_entry("e-1", seconds(8)), false);
}

// An attempt that ended the process counts. An entry whose interrupted
// attempts used up its tries is not sent again but waits for a final check,
// which keeps its mark while it runs; one cut short in that check fails.
TEST_F(AttemptDbTest, ResetAtStartOfEntriesLeftUploading) {
  // The three rows cover the three results: e-1 has 4 tries and may go on, e-2 has 5 and is marked
  // for the final check, and e-3 already carries the mark and fails.
  ASSERT_TRUE(db_->insert_entry_with_recording(entry("e-2", "m-2", START), std::nullopt).has_value());
  ASSERT_TRUE(db_->insert_entry_with_recording(entry("e-3", "m-3", START), std::nullopt).has_value());
  exec("UPDATE upload_queue SET status = 'uploading', retry_count = 4, next_retry_at = '2030-01-01T00:00:00+00:00' "
       "WHERE id = 'e-1'");
  exec("UPDATE upload_queue SET status = 'uploading', retry_count = 5, next_retry_at = '2030-01-01T00:00:00+00:00' "
       "WHERE id = 'e-2'");
  exec("UPDATE upload_queue SET status = 'uploading', retry_count = 7, error_message = 'Upload interrupted too many "
       "times; checking the backend' WHERE id = 'e-3'");
  // The later reset that fails one entry gives {0, 1, 0}, so the second number counts the failed
  // ones.
  EXPECT_EQ(db_->reset_stale_uploading(), (StaleReset{1, 1, 1}));
  // Joins the columns into one text so that a single comparison covers the row. IFNULL is needed
  // because joining with NULL in SQL makes the whole result NULL.
  auto row = [this](const char* id) {
    return query(fmt::format("SELECT status || ' ' || retry_count || ' ' || IFNULL(error_category, '-') || ' ' || "
                             "IFNULL(error_message, '-') || ' ' || IFNULL(next_retry_at, '-') FROM upload_queue "
                             "WHERE id = '{}'",
                             id));
  };
  // The far-off due time is gone, so the entry can be taken at once.
  EXPECT_EQ(row("e-1"), "pending 4 - - -");
  EXPECT_EQ(row("e-2"), "pending 5 retriable Upload interrupted too many times; checking the backend -");
  EXPECT_EQ(row("e-3"), "failed 7 permanent Upload interrupted too many times -");

  // The final check: begun only for a marked entry, not counted, marked
  // while it runs; the program's end puts it back with its mark, while a
  // start that finds it running (the process died) fails it.
  EXPECT_EQ(db_->begin_final_check("e-1"), false);
  EXPECT_EQ(db_->begin_final_check("e-2"), true);
  EXPECT_EQ(row("e-2"), "uploading 5 retriable Upload interrupted too many times; checking the backend -");
  // False because the check was not counted: the 5 must stay. The "interrupt" case in the outcome
  // table passes true and gets its attempt taken off.
  EXPECT_EQ(db_->interrupt_attempt("e-2", false), true);
  EXPECT_EQ(row("e-2"), "pending 5 retriable Upload interrupted too many times; checking the backend -");
  // The marked entry is pending again, and the reset touches only entries that are uploading.
  EXPECT_EQ(db_->reset_stale_uploading(), (StaleReset{0, 0, 0}));
  // Begun again and left running, which is the state a dead process leaves behind. The count is
  // still 5, so it is the mark that decides between failing now and being marked first.
  EXPECT_EQ(db_->begin_final_check("e-2"), true);
  EXPECT_EQ(db_->reset_stale_uploading(), (StaleReset{0, 1, 0}));
  EXPECT_EQ(row("e-2"), "failed 5 permanent Upload interrupted too many times -");
}

}  // namespace
}  // namespace tervanholt::upload
