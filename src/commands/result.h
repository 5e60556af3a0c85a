#pragma once
// What command handlers return. The dispatcher turns these into answers.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tervanholt::shell {
class AppHandle;
}
namespace tervanholt::upload {
class QueueManager;
}

namespace tervanholt::commands {

using base::Json;
// A value, or the error text the front end receives.
using Result = std::expected<Json, std::string>;
// A value, or the {code, message} error object of a transcription command.
using CodeResult = std::expected<Json, Json>;
// Raw bytes, or an error text.
using BytesResult = std::expected<std::vector<std::uint8_t>, std::string>;

using App = std::shared_ptr<shell::AppHandle>;
using Queue = std::shared_ptr<upload::QueueManager>;

}  // namespace tervanholt::commands
