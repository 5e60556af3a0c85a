/*
 * Fixes the JSON that upload entries, statistics and event payloads turn into. Whole strings are
 * compared where key order and the writing of nulls matter, and single keys where only the values
 * do.
 */
#include "upload/types.h"

#include <gtest/gtest.h>

namespace tervanholt::upload {
namespace {

using namespace std::chrono;

// Fields left unset show the defaults: audio/wav, pending, no retries and a limit of 5. Empty
// optionals are written as null rather than left out, so the set of keys stays the same.
TEST(UploadTypesJson, QueueEntryWithNoOptionalValues) {
  QueueEntry e;
  e.id = "e-1";
  e.meeting_id = "m-1";
  e.project_id = "p-1";
  e.user_id = "u-1";
  e.file_path = "/home/a/r.ogg";
  e.file_name = "m-1/r.ogg";
  e.file_size_bytes = 12345;
  e.created_at = UtcTime{seconds(1'700'000'040) + milliseconds(500)};
  e.updated_at = UtcTime{seconds(1'700'000'040)};
  EXPECT_EQ(base::dump_json(to_json(e)),
            R"({"id":"e-1","meetingId":"m-1","projectId":"p-1","userId":"u-1","filePath":"/home/a/r.ogg",)"
            R"("fileName":"m-1/r.ogg","fileSizeBytes":12345,"mimeType":"audio/wav","status":"pending",)"
            R"("retryCount":0,"maxRetries":5,"errorMessage":null,"errorCategory":null,"nextRetryAt":null,)"
            R"("createdAt":"2023-11-14T22:14:00.500Z","updatedAt":"2023-11-14T22:14:00Z","completedAt":null})");

  // Filling the optionals on the same entry shows that they use the same words and time form as
  // the required fields.
  e.status = UploadStatus::Failed;
  e.error_message = "boom";
  e.error_category = ErrorCategory::AuthExpired;
  e.next_retry_at = e.created_at;
  e.completed_at = e.updated_at;
  base::Json j = to_json(e);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["errorMessage"], "boom");
  EXPECT_EQ(j["errorCategory"], "auth_expired");
  EXPECT_EQ(j["nextRetryAt"], "2023-11-14T22:14:00.500Z");
  EXPECT_EQ(j["completedAt"], "2023-11-14T22:14:00Z");
}

// Distinct numbers reveal swapped fields. The total of 11 is more than the sum 1 + 2 + 3 + 4 = 10,
// so it must be passed through, not recomputed.
TEST(UploadTypesJson, StatsAndEventPayloads) {
  EXPECT_EQ(base::dump_json(to_json(UploadStats{})),
            R"({"pending":0,"uploading":0,"failed":0,"synced":0,"total":0})");
  EXPECT_EQ(base::dump_json(to_json(UploadStatsEvent{UploadStats{1, 2, 3, 4, 11}})),
            R"({"stats":{"pending":1,"uploading":2,"failed":3,"synced":4,"total":11}})");
  EXPECT_EQ(base::dump_json(to_json(UploadProgress{"e-1", "m-1", UploadStatus::Synced, std::nullopt, 2})),
            R"({"entryId":"e-1","meetingId":"m-1","status":"synced","errorMessage":null,"retryCount":2})");
  // This payload is a bare JSON string, not an object.
  EXPECT_EQ(base::dump_json(auth_required_payload("u-1")), R"("u-1")");
}

}  // namespace
}  // namespace tervanholt::upload
