#pragma once
// The parent's reader of the worker's standard-output lines.
#include <expected>
#include <string>
#include <string_view>

#include "transcribe/worker_message.h"

namespace tervanholt::transcribe {

// One line (without its line end) as a WorkerMessage. "type" may stand
// anywhere in the object and keys a case does not use are ignored; text that
// is not JSON, an unknown or missing "type", a missing, repeated or mistyped
// field is refused with the reader's reason (never meant for the user).
std::expected<WorkerMessage, std::string> read_worker_message(std::string_view line);

}  // namespace tervanholt::transcribe
