#include "commands/upload.h"

#include "upload/queue.h"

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

Result check_mom_idempotency(Queue queue, std::string meeting_id) { return Json(queue->was_mom_triggered(meeting_id)); }

Result record_mom_triggered(Queue, std::string) { return not_available("record_mom_triggered"); }
Result retry_upload(Queue, std::string) { return not_available("retry_upload"); }
Result cancel_upload(Queue, std::string) { return not_available("cancel_upload"); }
Result get_upload_queue_entries(Queue, std::optional<std::string>, std::optional<std::string>) {
  return not_available("get_upload_queue_entries");
}
Result get_upload_queue_stats(Queue, std::optional<std::string>) { return not_available("get_upload_queue_stats"); }

}  // namespace tervanholt::commands::upload
