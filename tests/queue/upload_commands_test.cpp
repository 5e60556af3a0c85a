// The queue commands through the dispatcher: retry, cancel, minutes
// triggered, statistics and listings.
#include "command_fixture.h"

namespace tervanholt::upload::queue_testing {
namespace {

// Sends the queue's commands by name with JSON arguments and checks the answer, the stored row and
// the upload:stats events they leave behind. A test usually enqueues entries, puts them into a
// given state straight through the database handle, calls a command and reads the row back.
// Success with nothing to return is a null answer, and a failure is a string beginning with
// "error: ", so both compare directly with the result of a call. Time is the fixture's virtual
// clock, which the tests advance where timestamps have to differ.
class UploadCommandTest : public CommandTest {
 protected:
  // Keeps the order of the answer, so comparing the result with a list of ids checks the sorting
  // as well as the filter.
  std::vector<std::string> ids(const Json& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"].get<std::string>());
    return out;
  }
};

TEST_F(UploadCommandTest, RetryMakesAnyEntryPendingAndKeepsItsCountAndDueTime) {
  const auto id = enqueue();
  ASSERT_TRUE(db_->record_retry(id, "slow", ErrorCategory::Retriable).has_value());
  // Four more retries after the first give a count of 5, so a command that reset or raised the
  // count would show.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db_->record_retry(id, "slow", ErrorCategory::Retriable).has_value());
  const QueueEntry before = stored(id);
  ASSERT_EQ(before.retry_count, 5u);

  // One entry serves every pass, each starting from the Pending state the last one left. Pending
  // itself comes last, to show that retrying a waiting entry also works.
  for (UploadStatus status : {UploadStatus::Failed, UploadStatus::Synced, UploadStatus::Cancelled,
                              UploadStatus::Uploading, UploadStatus::Pending}) {
    // A message and a category are stored with every status, even Synced, so that the checks below
    // prove the retry cleared them.
    ASSERT_TRUE(db_->update_status(id, status, "was here", ErrorCategory::Permanent).has_value());
    // The update time is compared strictly with the snapshot, so the clock has to move before the
    // first retry.
    clock_->advance(seconds(1));
    // Counted after the direct database write, so the one extra event can only come from the
    // command.
    const auto emitted = events_.named("upload:stats").size();
    EXPECT_EQ(call("retry_upload", Json{{"entryId", id}}), nullptr);
    const QueueEntry e = stored(id);
    EXPECT_EQ(e.status, UploadStatus::Pending) << status_word(status);
    EXPECT_EQ(e.error_message, std::nullopt);
    EXPECT_EQ(e.error_category, std::nullopt);
    EXPECT_EQ(e.retry_count, 5u);
    EXPECT_EQ(e.next_retry_at, before.next_retry_at);
    EXPECT_GT(e.updated_at, before.updated_at);
    ASSERT_EQ(events_.named("upload:stats").size(), emitted + 1);
    EXPECT_EQ(events_.named("upload:stats").back()["stats"]["pending"], 1);
  }
}

TEST_F(UploadCommandTest, CancelMarksAnyEntryCancelledAndAnnouncesTheStatistics) {
  const auto id = enqueue();
  for (UploadStatus status : {UploadStatus::Synced, UploadStatus::Failed, UploadStatus::Pending,
                              UploadStatus::Cancelled}) {
    ASSERT_TRUE(db_->update_status(id, status, std::nullopt, std::nullopt).has_value());
    const auto emitted = events_.named("upload:stats").size();
    EXPECT_EQ(call("cancel_upload", Json{{"entryId", id}}), nullptr);
    EXPECT_EQ(stored(id).status, UploadStatus::Cancelled) << status_word(status);
    EXPECT_EQ(events_.named("upload:stats").size(), emitted + 1);
  }
}

TEST_F(UploadCommandTest, AnUnknownIdChangesNothingAndStillSucceeds) {
  const auto id = enqueue();
  const QueueEntry before = stored(id);
  // No row matches, yet each command answers null and still announces the statistics once.
  for (const char* command : {"retry_upload", "cancel_upload"}) {
    const auto emitted = events_.named("upload:stats").size();
    EXPECT_EQ(call(command, Json{{"entryId", "no-such-entry"}}), nullptr) << command;
    EXPECT_EQ(events_.named("upload:stats").size(), emitted + 1) << command;
    EXPECT_EQ(events_.named("upload:stats").back()["stats"]["total"], 1);
  }
  EXPECT_EQ(stored(id), before);
}

TEST_F(UploadCommandTest, RetryWakesTheWaitingProcessor) {
  const auto id = enqueue();
  // A cancelled entry leaves the processor nothing to upload, so it goes into its idle wait
  // instead of sending the entry at once.
  ASSERT_TRUE(db_->cancel_entry(id).has_value());
  start();
  const auto idle = next_wait();
  EXPECT_EQ(idle.length, QueueManager::IDLE_WAIT);

  EXPECT_EQ(call("retry_upload", Json{{"entryId", id}}), nullptr);
  // Uploaded without any virtual time passing.
  next_wait();
  // Zero elapsed time shows that the command ended the wait, not the idle period running out.
  EXPECT_EQ(elapsed(), seconds(0));
  EXPECT_EQ(stored(id).status, UploadStatus::Synced);
  EXPECT_EQ(backend_.requests(BackendRoute::ObjectUpload).size(), 1u);
}

TEST_F(UploadCommandTest, DatabaseFailuresAreTheCommandsErrors) {
  const auto id = enqueue();
  // SQLite fires this trigger for each row being updated, so the entry above is needed: with no
  // matching row the update would succeed. The RAISE text becomes the end of the command's error.
  exec_sql("CREATE TRIGGER frozen BEFORE UPDATE ON upload_queue BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_EQ(call("retry_upload", Json{{"entryId", id}}), "error: Database error: frozen");
  EXPECT_EQ(call("cancel_upload", Json{{"entryId", id}}), "error: Database error: frozen");
  exec_sql("CREATE TRIGGER no_keys BEFORE INSERT ON idempotency_keys BEGIN SELECT RAISE(ABORT, 'nope'); END");
  EXPECT_EQ(call("record_mom_triggered", Json{{"meetingId", "m-1"}}), "error: Database error: nope");
  // The triggers stop writes but not reads, so the table is renamed to make the two queries fail.
  // SQLite words that error itself, hence the check of the prefix alone.
  exec_sql("ALTER TABLE upload_queue RENAME TO broken");
  for (const char* command : {"get_upload_queue_stats", "get_upload_queue_entries"}) {
    const Json answer = call(command, Json{{"userId", nullptr}, {"status", nullptr}});
    EXPECT_TRUE(answer.get<std::string>().starts_with("error: Database error: ")) << answer;
  }
}

TEST_F(UploadCommandTest, MinutesTriggeredIsRemembered) {
  EXPECT_EQ(call("check_mom_idempotency", Json{{"meetingId", "m-1"}}), false);
  EXPECT_EQ(call("record_mom_triggered", Json{{"meetingId", "m-1"}}), nullptr);
  EXPECT_EQ(call("check_mom_idempotency", Json{{"meetingId", "m-1"}}), true);
  // The record belongs to one meeting: m-2 stays untriggered after m-1 was recorded.
  EXPECT_EQ(call("check_mom_idempotency", Json{{"meetingId", "m-2"}}), false);
}

TEST_F(UploadCommandTest, StatisticsAndListingsFilterByUserAndStatus) {
  const auto a = enqueue("m-a", "a", TOKEN, "u-1");
  // A second between entries gives each its own time, so the expected order a, b, c does not rest
  // on a tie.
  clock_->advance(seconds(1));
  const auto b = enqueue("m-b", "b", TOKEN, "u-2");
  clock_->advance(seconds(1));
  const auto c = enqueue("m-c", "c", TOKEN, "u-1");
  // Leaves a and b pending and c failed: 2 + 1 = 3 in total, and for u-1, who owns a and c, 1 + 1
  // = 2.
  ASSERT_TRUE(db_->mark_failed(c, "broken").has_value());

  EXPECT_EQ(call("get_upload_queue_stats", Json{{"userId", nullptr}}),
            (Json{{"pending", 2}, {"uploading", 0}, {"failed", 1}, {"synced", 0}, {"total", 3}}));
  EXPECT_EQ(call("get_upload_queue_stats", Json{{"userId", "u-1"}}),
            (Json{{"pending", 1}, {"uploading", 0}, {"failed", 1}, {"synced", 0}, {"total", 2}}));

  const struct {
    Json user, status;
    std::vector<std::string> ids;
  } cases[] = {
      {nullptr, nullptr, {a, b, c}},
      {"u-1", nullptr, {a, c}},
      {nullptr, "failed", {c}},
      {"u-1", "pending", {a}},
      {nullptr, "no such status", {a, b}},  // an unknown word reads as pending
      {"u-3", nullptr, {}},
  };
  for (const auto& k : cases) {
    const Json entries = call("get_upload_queue_entries", Json{{"userId", k.user}, {"status", k.status}});
    ASSERT_TRUE(entries.is_array()) << entries;
    EXPECT_EQ(ids(entries), k.ids) << k.user << " " << k.status;
  }
  const Json one = call("get_upload_queue_entries", Json{{"userId", "u-2"}, {"status", nullptr}});
  EXPECT_EQ(one[0]["meetingId"], "m-b");
  EXPECT_EQ(one[0]["status"], "pending");
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
