/*
 * Declares the calls that add, list, retry and cancel queued uploads, hand the queue its access
 * tokens, and record or look up a trigger per meeting. Each takes the queue first, which must not
 * be null, and answers JSON or an error text.
 */
#pragma once
// Handlers of the upload-queue commands.
#include <optional>
#include <string>

#include "commands/result.h"
#include "upload/enqueue_request.h"

namespace tervanholt::commands::upload {

Result enqueue_upload(Queue queue, tervanholt::upload::EnqueueRequest request);
Result update_upload_auth_token(Queue queue, std::string user_id, std::string access_token);
Result clear_upload_auth_tokens(Queue queue);
Result check_mom_idempotency(Queue queue, std::string meeting_id);
Result record_mom_triggered(Queue queue, std::string meeting_id);
Result retry_upload(Queue queue, std::string entry_id);
Result cancel_upload(Queue queue, std::string entry_id);
Result get_upload_queue_entries(Queue queue, std::optional<std::string> user_id, std::optional<std::string> status);
Result get_upload_queue_stats(Queue queue, std::optional<std::string> user_id);

}  // namespace tervanholt::commands::upload
