#pragma once
// Recovery session files: "session_{id}.json" beside the session's chunks, one
// compact JSON object {"duration","projectId","savedAt","sessionId"} in that
// order. Readers accept any key order and ignore other keys.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/error.h"
#include "base/clock.h"

namespace tervanholt::audio {

// Writes the session file with "savedAt" = the clock's UTC now, through the
// temporary ".session_{id}.json.tmp" renamed over it, so a failure leaves the
// previous session file intact (and removes the temporary). Failures are
// RecordingFailed with the error's text. `session_id` is the engine's own id.
std::expected<void, RecordingError> write_session_file(const std::filesystem::path& folder,
                                                       std::string_view session_id,
                                                       const std::optional<std::string>& project_id,
                                                       std::uint32_t duration, const base::Clock& clock);

}  // namespace tervanholt::audio
