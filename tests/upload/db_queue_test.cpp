/*
 * Drives UploadDb through its public calls and checks the rows they leave behind. A test inserts
 * entries, applies a change, then reads the result as a QueueEntry or as raw text through query.
 * Raw SQL through exec sets up states the typed calls don't offer, such as unknown status words.
 * Time comes from clock_, which the tests advance by hand, so due times and cutoffs are compared
 * exactly.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace db_testing;
using namespace std::chrono;

// GoogleTest builds a new fixture object for each test, so db_ is opened anew and no handle is
// carried over.
class QueueDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = open_db();
    // A fatal failure in SetUp keeps the test body from running, so the tests use db_ without a
    // null check.
    ASSERT_NE(db_, nullptr);
  }
  // Without a recording only the queue row is written. The ASSERT leaves this helper, not the
  // calling test, so a failed insert is reported and the test runs on.
  void insert(const QueueEntry& e) {
    auto r = db_->insert_entry_with_recording(e, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Reads through get_entries, so the checks also cover turning rows into QueueEntry values. An
  // unknown id records a failure and yields a default entry, as ASSERT needs a function returning
  // void.
  QueueEntry stored(const std::string& id) {
    auto all = db_->get_entries(std::nullopt, std::nullopt);
    EXPECT_TRUE(all.has_value());
    for (auto& e : *all) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
  std::shared_ptr<UploadDb> db_;
};

TEST_F(QueueDbTest, EntryRoundTripsWithStoredTimeForms) {
  // Together with next_retry_at and completed_at this needs 3, 6 and 9 fraction digits, so lost
  // precision in one of them breaks the equality below.
  QueueEntry e = entry("e-1", "m-1", START + seconds(40) + milliseconds(500));
  e.status = UploadStatus::Failed;
  e.retry_count = 3;
  e.max_retries = 9;
  e.error_message = "boom";
  e.error_category = ErrorCategory::AuthExpired;
  e.next_retry_at = START + microseconds(1);
  e.completed_at = START + nanoseconds(7);
  insert(e);
  EXPECT_EQ(stored("e-1"), e);
  // The database holds "+00:00"; the JSON form of the same instant holds "Z".
  EXPECT_EQ(query("SELECT created_at FROM upload_queue"), "2023-11-14T22:14:00.500+00:00");
  EXPECT_EQ(to_json(stored("e-1"))["createdAt"], "2023-11-14T22:14:00.500Z");
  EXPECT_EQ(query("SELECT status || ' ' || error_category FROM upload_queue"), "failed auth_expired");

  auto duplicate = db_->insert_entry_with_recording(e, std::nullopt);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "Database error: UNIQUE constraint failed: upload_queue.id");
}

TEST_F(QueueDbTest, EnqueueIsAtomicWhenTheRecordingInsertAborts) {
  // RAISE(ABORT) undoes only the failing statement and leaves the surrounding transaction open. A
  // queue row already written in it goes away only through a rollback.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON local_recordings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  QueueEntry e = entry("e-1", "m-1", START);
  LocalRecording r{"m-1", "u-1", e.file_path, START};
  auto result = db_->insert_entry_with_recording(e, r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Database error: refused");
  EXPECT_EQ(query("SELECT count(*) FROM upload_queue"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM local_recordings"), "0");
  // The connection is usable again: no transaction was left open.
  exec("DROP TRIGGER refuse;");
  // Reusing "e-1" would hit the unique constraint if the first queue row had survived.
  ASSERT_TRUE(db_->insert_entry_with_recording(e, r).has_value());
  EXPECT_EQ(query("SELECT count(*) FROM local_recordings"), "1");
}

// An entry qualifies when it is Pending and has no retry time later than now; created_at then
// decides. "busy" is the oldest of the three but is skipped because it is Uploading.
TEST_F(QueueDbTest, GetNextPendingTakesTheOldestDueEntry) {
  QueueEntry older = entry("old", "m-1", START);
  QueueEntry younger = entry("young", "m-2", START + seconds(1));
  QueueEntry uploading = entry("busy", "m-3", START - seconds(5));
  uploading.status = UploadStatus::Uploading;
  insert(older);
  insert(younger);
  insert(uploading);
  ASSERT_TRUE(db_->record_retry("old", "try later", ErrorCategory::Retriable).has_value());  // due at +4 s

  auto next = db_->get_next_pending();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, "young");

  ASSERT_TRUE(db_->record_retry("young", "try later", ErrorCategory::Retriable).has_value());
  next = db_->get_next_pending();
  // Having nothing due is a success that holds nullopt, not an error, so the outer and inner
  // values are checked separately.
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());

  clock_->advance(milliseconds(3999));
  EXPECT_FALSE(db_->get_next_pending()->has_value());
  clock_->advance(milliseconds(1));  // exactly due
  // Both entries fall due at this same instant, so the earlier created_at decides.
  next = db_->get_next_pending();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, "old");
}

// The expected wait is 2^(new count + 1) seconds, held to 60: a stored 2 becomes 3 and waits 16 s,
// while a stored 4 becomes 5 and its 64 s are cut to 60. For stored counts 30 and 63 the power
// would be 2^32 and 2^65, so these rows catch arithmetic that overflows before the cap applies.
TEST_F(QueueDbTest, RecordRetryBacksOff) {
  struct Case {
    std::int64_t stored_count;
    std::uint32_t new_count;
    std::int64_t delay_seconds;
  };
  const Case cases[] = {
      {0, 1, 4},   {1, 2, 8},   {2, 3, 16}, {3, 4, 32}, {4, 5, 60}, {5, 6, 60},
      {30, 31, 60}, {63, 64, 60}, {4'294'967'294, 4'294'967'295, 60},
      {4'294'967'295, 4'294'967'295, 60},  // the count saturates rather than wrapping to 0
  };
  insert(entry("e-1", "m-1", START));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_count);
    // Starting each round as 'uploading' makes the return to Pending a real change.
    exec("UPDATE upload_queue SET retry_count = " + std::to_string(c.stored_count) + ", status = 'uploading';");
    // Moving the clock each round keeps updated_at and next_retry_at from matching values left by
    // the round before.
    clock_->advance(seconds(1));
    UtcTime t = clock_->utc_now();
    ASSERT_TRUE(db_->record_retry("e-1", "HTTP error: timed out", ErrorCategory::Retriable).has_value());
    QueueEntry e = stored("e-1");
    EXPECT_EQ(e.retry_count, c.new_count);
    EXPECT_EQ(e.next_retry_at, t + seconds(c.delay_seconds));
    EXPECT_EQ(e.updated_at, t);
    EXPECT_EQ(e.status, UploadStatus::Pending);
    EXPECT_EQ(e.error_message, "HTTP error: timed out");
    EXPECT_EQ(e.error_category, ErrorCategory::Retriable);
  }

  // The new count is derived from the stored one, so a missing row is an error here, unlike in
  // update_status, mark_synced and cancel_entry.
  auto missing = db_->record_retry("nope", "x", ErrorCategory::Permanent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, UploadError::Kind::Database);
}

// record_retry reads and writes under one hold: concurrent retries lose no count.
TEST_F(QueueDbTest, ConcurrentOperationsDoNotInterleave) {
  insert(entry("e-1", "m-1", START));
  constexpr int THREADS = 4;
  constexpr int EACH = 25;
  std::vector<std::jthread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // The loop variable is copied because it changes while the threads run. It also makes the ids
    // distinct, "t0-0" to "t3-24", so the inserts don't collide on the unique key.
    threads.emplace_back([&, i] {
      for (int k = 0; k < EACH; ++k) {
        EXPECT_TRUE(db_->record_retry("e-1", "again", ErrorCategory::Retriable).has_value());
        std::string id = "t" + std::to_string(i) + "-" + std::to_string(k);
        EXPECT_TRUE(db_->insert_entry_with_recording(entry(id, id, START),
                                                     LocalRecording{id, "u-1", "/r/" + id, START})
                        .has_value());
        EXPECT_TRUE(db_->get_stats(std::nullopt).has_value());
      }
    });
  }
  // Destroying a jthread joins it, so all 100 rounds are finished before the counts are read.
  threads.clear();
  EXPECT_EQ(stored("e-1").retry_count, std::uint32_t{THREADS * EACH});
  // The total is "e-1" plus 100 inserted entries, 101. "e-1" came without a recording, so that
  // table holds 100.
  EXPECT_EQ(db_->get_stats(std::nullopt)->total, std::uint32_t{1 + THREADS * EACH});
  EXPECT_EQ(query("SELECT count(*) FROM local_recordings"), std::to_string(THREADS * EACH));
}

TEST_F(QueueDbTest, StatusChanges) {
  for (const char* id : {"a", "b", "c", "d"}) insert(entry(id, std::string("m-") + id, START));
  // Leaves START behind, so times written by the changes differ from those set at insertion.
  clock_->advance(seconds(10));
  UtcTime t = clock_->utc_now();

  // Gives the row an error, a count of 1 and a retry time. The update that follows then shows that
  // nullopt clears the error fields rather than keeping them.
  ASSERT_TRUE(db_->record_retry("a", "x", ErrorCategory::Retriable).has_value());
  ASSERT_TRUE(db_->update_status("a", UploadStatus::Uploading, std::nullopt, std::nullopt).has_value());
  QueueEntry a = stored("a");
  EXPECT_EQ(a.status, UploadStatus::Uploading);
  EXPECT_EQ(a.error_message, std::nullopt);
  EXPECT_EQ(a.error_category, std::nullopt);
  EXPECT_EQ(a.retry_count, 1u);                       // untouched
  EXPECT_EQ(a.next_retry_at, t + seconds(4));        // untouched

  // The caller passes no category; mark_failed stores Permanent itself.
  ASSERT_TRUE(db_->mark_failed("b", "Upload rejected: bad").has_value());
  QueueEntry b = stored("b");
  EXPECT_EQ(b.status, UploadStatus::Failed);
  EXPECT_EQ(b.error_category, ErrorCategory::Permanent);
  EXPECT_EQ(b.updated_at, t);

  // Failing the entry first leaves error fields for mark_synced to clear.
  ASSERT_TRUE(db_->mark_failed("c", "old").has_value());
  ASSERT_TRUE(db_->mark_synced("c").has_value());
  QueueEntry c = stored("c");
  EXPECT_EQ(c.status, UploadStatus::Synced);
  EXPECT_EQ(c.completed_at, t);
  EXPECT_EQ(c.error_message, std::nullopt);
  EXPECT_EQ(c.error_category, std::nullopt);
  // The lookup goes by meeting id, and an entry that is still Uploading doesn't count as synced.
  EXPECT_TRUE(*db_->has_synced_upload("m-c"));
  EXPECT_FALSE(*db_->has_synced_upload("m-a"));

  ASSERT_TRUE(db_->cancel_entry("a").has_value());  // while uploading
  EXPECT_EQ(stored("a").status, UploadStatus::Cancelled);

  // Unknown ids change nothing and are no failure.
  EXPECT_TRUE(db_->update_status("zz", UploadStatus::Failed, "x", ErrorCategory::Permanent).has_value());
  EXPECT_TRUE(db_->mark_synced("zz").has_value());
  EXPECT_TRUE(db_->cancel_entry("zz").has_value());
}

// The reset returns Uploading rows to Pending and drops their retry time; otherwise "a" would stay
// out of get_next_pending until START + 4 s. Its retry count is kept, so the backoff carries on
// from there.
TEST_F(QueueDbTest, ResetStaleUploadingMakesThemDueAgain) {
  insert(entry("a", "m-a", START));
  insert(entry("b", "m-b", START));
  insert(entry("c", "m-c", START));
  ASSERT_TRUE(db_->record_retry("a", "x", ErrorCategory::Retriable).has_value());
  ASSERT_TRUE(db_->update_status("a", UploadStatus::Uploading, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(db_->update_status("b", UploadStatus::Uploading, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(db_->reset_stale_uploading(), (StaleReset{2, 0}));
  QueueEntry a = stored("a");
  EXPECT_EQ(a.status, UploadStatus::Pending);
  EXPECT_EQ(a.next_retry_at, std::nullopt);
  EXPECT_EQ(a.retry_count, 1u);
  EXPECT_EQ(db_->reset_stale_uploading(), (StaleReset{0, 0}));
}

// Deletion takes Synced and Cancelled entries created strictly before now minus the given days.
// Seven days put the cutoff at week_ago: the row 1 ns older goes, the row exactly on it stays.
TEST_F(QueueDbTest, CleanupDeletesOnlyOldFinishedEntries) {
  const UtcTime week_ago = START - hours(24 * 7);
  struct Row {
    const char* id;
    UploadStatus status;
    UtcTime created;
    bool deleted;
  };
  const Row rows[] = {
      {"synced-old", UploadStatus::Synced, week_ago - nanoseconds(1), true},
      {"cancelled-old", UploadStatus::Cancelled, week_ago - hours(1), true},
      {"synced-at-cutoff", UploadStatus::Synced, week_ago, false},
      {"synced-new", UploadStatus::Synced, START, false},
      {"failed-old", UploadStatus::Failed, week_ago - hours(1), false},
      {"pending-old", UploadStatus::Pending, week_ago - hours(1), false},
  };
  for (const auto& r : rows) {
    QueueEntry e = entry(r.id, r.id, r.created);
    e.status = r.status;
    insert(e);
  }
  EXPECT_EQ(db_->cleanup_old_entries(7), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(query(std::string("SELECT count(*) FROM upload_queue WHERE id = '") + r.id + "'"), r.deleted ? "0" : "1")
        << r.id;
  }
  // A span longer than the clock can reach deletes nothing and does not overflow,
  // nor does one the clock holds in seconds but not in nanoseconds.
  EXPECT_EQ(db_->cleanup_old_entries(110'000), 0u);
  // The 110,000 days above are 9,504,000,000 s, which in nanoseconds exceeds the signed 64-bit
  // limit of about 9.22e18.
  EXPECT_EQ(db_->cleanup_old_entries(std::numeric_limits<std::uint32_t>::max()), 0u);
  EXPECT_EQ(db_->cleanup_old_entries(0), 1u);  // synced-at-cutoff; synced-new is exactly now
}

// The five numbers are pending, uploading, failed, synced and total. Cancelled rows and unknown
// words appear only in the total: 3 pending and 1 synced make 4, and "c1" and "x1" bring it to 6.
TEST_F(QueueDbTest, StatsCountEveryRowInTotal) {
  insert(entry("p1", "m1", START));
  insert(entry("p2", "m2", START));
  QueueEntry other_user = entry("p3", "m3", START);
  other_user.user_id = "u-2";
  insert(other_user);
  QueueEntry cancelled = entry("c1", "m4", START);
  cancelled.status = UploadStatus::Cancelled;
  insert(cancelled);
  insert(entry("x1", "m5", START));
  exec("UPDATE upload_queue SET status = 'paused' WHERE id = 'x1';");
  QueueEntry synced = entry("s1", "m6", START);
  synced.status = UploadStatus::Synced;
  insert(synced);

  EXPECT_EQ(db_->get_stats(std::nullopt), (UploadStats{3, 0, 0, 1, 6}));
  EXPECT_EQ(db_->get_stats(std::string("u-1")), (UploadStats{2, 0, 0, 1, 5}));
  EXPECT_EQ(db_->get_stats(std::string("u-2")), (UploadStats{1, 0, 0, 0, 1}));
  EXPECT_EQ(db_->get_stats(std::string("nobody")), UploadStats{});
  // Read as an entry, the unknown word is pending.
  EXPECT_EQ(stored("x1").status, UploadStatus::Pending);
}

TEST_F(QueueDbTest, GetEntriesFiltersAndOrders) {
  QueueEntry a = entry("a", "m-a", START + seconds(2));
  QueueEntry b = entry("b", "m-b", START);
  b.user_id = "u-2";
  QueueEntry c = entry("c", "m-c", START + seconds(1));
  c.status = UploadStatus::Failed;
  insert(a);
  insert(b);
  insert(c);
  // Joins the ids in the order returned, so one string checks both selection and order.
  auto ids = [&](const std::optional<std::string>& user, std::optional<UploadStatus> status) {
    std::string out;
    auto entries = db_->get_entries(user, status);
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : *entries) out += e.id;
    return out;
  };
  // The rows went in as a, b, c but were created in the order b, c, a, so neither insertion order
  // nor id order would pass.
  EXPECT_EQ(ids(std::nullopt, std::nullopt), "bca");
  EXPECT_EQ(ids(std::string("u-1"), std::nullopt), "ca");
  EXPECT_EQ(ids(std::nullopt, UploadStatus::Failed), "c");
  EXPECT_EQ(ids(std::string("u-1"), UploadStatus::Pending), "a");
  EXPECT_EQ(ids(std::string("u-2"), UploadStatus::Failed), "");
  // Values reach SQLite only as parameters.
  EXPECT_EQ(ids(std::string("u-1' OR '1'='1"), std::nullopt), "");
}

TEST_F(QueueDbTest, ReadingIsLenientAboutTimesAndWordsButNotTypes) {
  insert(entry("e-1", "m-1", START));
  // Separates the current time from the original created_at, so the fallback for an unreadable
  // time can be told from the old value.
  clock_->advance(seconds(30));
  exec("UPDATE upload_queue SET created_at = 'garbage', next_retry_at = 'garbage', completed_at = 42, "
       "updated_at = '2024-01-01T01:00:00+01:00', status = 'weird', error_category = 'odd';");
  QueueEntry e = stored("e-1");
  EXPECT_EQ(e.created_at, clock_->utc_now());
  EXPECT_EQ(e.next_retry_at, std::nullopt);
  EXPECT_EQ(e.completed_at, std::nullopt);
  // 01:00 at offset +01:00 is midnight UTC.
  EXPECT_EQ(e.updated_at, UtcTime{seconds(1'704'067'200)});
  EXPECT_EQ(e.status, UploadStatus::Pending);
  EXPECT_EQ(e.error_category, ErrorCategory::Retriable);

  // Text in the count column makes the whole read fail; the row is neither skipped nor given a
  // count of 0.
  exec("UPDATE upload_queue SET retry_count = 'many';");
  auto entries = db_->get_entries(std::nullopt, std::nullopt);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().kind, UploadError::Kind::Database);
}

}  // namespace
}  // namespace tervanholt::upload
