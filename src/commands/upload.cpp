/*
 * Turns upload commands into operations on the shared queue and its database, and their outcomes
 * into JSON or an error text. Retrying and cancelling write the database first and emit fresh
 * stats afterwards, and a retry also wakes the queue; when the write fails, the error is answered
 * and neither step happens.
 */
#include "commands/upload.h"

#include "upload/queue.h"
#include "upload/status.h"
#include "upload/types.h"

namespace tervanholt::commands::upload {

Result enqueue_upload(Queue queue, tervanholt::upload::EnqueueRequest request) {
  auto id = queue->enqueue(request);
  if (!id) return std::unexpected(id.error().message());
  return Json(std::move(*id));
}

Result update_upload_auth_token(Queue queue, std::string user_id, std::string access_token) {
  queue->set_auth_token(user_id, access_token);
  return Json(nullptr);
}

Result clear_upload_auth_tokens(Queue queue) {
  queue->clear_auth_tokens();
  return Json(nullptr);
}

// A failed read is an error, never "not triggered": that would start the
// minutes generation again.
Result check_mom_idempotency(Queue queue, std::string meeting_id) {
  const auto triggered = queue->was_mom_triggered(meeting_id);
  if (!triggered) return std::unexpected(triggered.error().message());
  // The expected itself only tells whether the read worked; the answer is the value inside it.
  return Json(*triggered);
}

Result record_mom_triggered(Queue queue, std::string meeting_id) {
  if (auto recorded = queue->record_mom_triggered(meeting_id); !recorded) {
    return std::unexpected(recorded.error().message());
  }
  return Json(nullptr);
}

// An id that names no entry changes nothing and still succeeds: the front end
// may hold a listing older than the queue's cleanup.
Result retry_upload(Queue queue, std::string entry_id) {
  auto updated = queue->db()->update_status(entry_id, tervanholt::upload::UploadStatus::Pending, std::nullopt,
                                            std::nullopt);
  if (!updated) return std::unexpected(updated.error().message());
  // The status is written before the wake, so a queue that looks at once already finds the entry
  // Pending.
  queue->wake();
  queue->emit_stats();
  return Json(nullptr);
}

Result cancel_upload(Queue queue, std::string entry_id) {
  if (auto cancelled = queue->db()->cancel_entry(entry_id); !cancelled) {
    return std::unexpected(cancelled.error().message());
  }
  queue->emit_stats();
  return Json(nullptr);
}

Result get_upload_queue_entries(Queue queue, std::optional<std::string> user_id, std::optional<std::string> status) {
  std::optional<tervanholt::upload::UploadStatus> wanted;
  // An absent status skips the translation and reaches get_entries as nullopt; what an unknown
  // word becomes is up to status_from_word.
  if (status) wanted = tervanholt::upload::status_from_word(*status);
  auto entries = queue->db()->get_entries(user_id, wanted);
  if (!entries) return std::unexpected(entries.error().message());
  // Starts as an array, so a listing without entries answers [] rather than null.
  Json list = Json::array();
  for (const auto& entry : *entries) list.push_back(to_json(entry));
  return list;
}

Result get_upload_queue_stats(Queue queue, std::optional<std::string> user_id) {
  auto stats = queue->db()->get_stats(user_id);
  if (!stats) return std::unexpected(stats.error().message());
  return to_json(*stats);
}

}  // namespace tervanholt::commands::upload
