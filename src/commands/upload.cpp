#include "commands/upload.h"

namespace tervanholt::commands::upload {

Result enqueue_upload(Queue, tervanholt::upload::EnqueueRequest) { return not_available("enqueue_upload"); }
Result update_upload_auth_token(Queue, std::string, std::string) { return not_available("update_upload_auth_token"); }
Result clear_upload_auth_tokens(Queue) { return not_available("clear_upload_auth_tokens"); }
Result check_mom_idempotency(Queue, std::string) { return not_available("check_mom_idempotency"); }
Result record_mom_triggered(Queue, std::string) { return not_available("record_mom_triggered"); }
Result retry_upload(Queue, std::string) { return not_available("retry_upload"); }
Result cancel_upload(Queue, std::string) { return not_available("cancel_upload"); }
Result get_upload_queue_entries(Queue, std::optional<std::string>, std::optional<std::string>) {
  return not_available("get_upload_queue_entries");
}
Result get_upload_queue_stats(Queue, std::optional<std::string>) { return not_available("get_upload_queue_stats"); }

}  // namespace tervanholt::commands::upload
