// A database whose pages are damaged while the program uses it: every
// command that reads or writes it answers the failure, none answers as if the
// data were simply not there, and the damage is reported once and noted for
// the next start.
#include "base/error_reporter.h"
#include "command_fixture.h"
#include "support/damaged_database.h"
#include "upload/db_files.h"

namespace tervanholt::upload::queue_testing {
namespace {

class DamagedDatabaseTest : public CommandTest {
 protected:
  void TearDown() override {
    base::set_error_reporter(nullptr);
    CommandTest::TearDown();
  }
};

TEST_F(DamagedDatabaseTest, EveryCommandOnItAnswersTheFailure) {
  const auto recording = file(folder_ / "recording_1.ogg");
  auto r = request(recording);
  ASSERT_TRUE(queue_->enqueue(r).has_value());
  ASSERT_TRUE(queue_->record_mom_triggered("m-1").has_value());
  const auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);

  // Everything is in the main file; then its pages go bad, and a write by
  // another connection makes the queue's connection read them again.
  exec_sql("PRAGMA wal_checkpoint(TRUNCATE)");
  test_support::damage_pages_after_the_first(db_file_);
  exec_sql("PRAGMA user_version = 6");

  const std::string malformed = "error: Database error: database disk image is malformed";
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"get_upload_queue_entries", {{"userId", USER}, {"status", nullptr}}},
      {"get_upload_queue_entries", {{"userId", nullptr}, {"status", "pending"}}},
      {"get_upload_queue_stats", {{"userId", USER}}},
      {"get_meeting_local_recording", {{"meetingId", "m-1"}}},
      {"get_local_retention", Json::object()},
      {"check_mom_idempotency", {{"meetingId", "m-1"}}},
      {"record_mom_triggered", {{"meetingId", "m-2"}}},
      {"retry_upload", {{"entryId", "e-1"}}},
      {"cancel_upload", {{"entryId", "e-1"}}},
      {"mark_local_recording_processed", {{"meetingId", "m-1"}}},
      {"set_local_retention", {{"retention", "days30"}}},
      {"save_meeting_markdown", {{"meetingId", "m-1"}, {"suggestedStem", "Notes"}, {"contents", "# x"}}},
      {"enqueue_upload",
       {{"request",
         {{"meetingId", "m-3"}, {"projectId", "p-1"}, {"userId", USER}, {"filePath", recording.string()},
          {"fileName", "m-3/a.ogg"}, {"authToken", TOKEN}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), malformed) << c.command << " " << c.args.dump();

  // Reported once, and noted so that the next start sets the file aside.
  const auto reports = reporter->messages();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message,
            "The upload database is damaged (Database error: database disk image is malformed); it is set aside at "
            "the next start");
  EXPECT_EQ(noted_damage(db_file_), "Database error: database disk image is malformed");
  EXPECT_TRUE(fs::exists(recording));
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
