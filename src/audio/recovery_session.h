#pragma once
// Recovery session files: "session_{id}.json" beside the session's chunks, one
// compact JSON object {"duration","projectId","savedAt","sessionId"} in that
// order, with "keptBecause" after "duration" once the program itself ended
// the session for recovery (the reason: "app exit", "window closed"). A
// session file without it belongs to a program that ended unforeseen.
// Readers accept any key order and ignore other keys.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/error.h"
#include "audio/recovery_live.h"
#include "base/clock.h"

namespace tervanholt::audio {

// Writes the session file with "savedAt" = the clock's UTC now, through a
// new hidden temporary ".session_{id}.json.XXXXXX.tmp" (owner-only, created
// exclusively) renamed over it, so a failure leaves the previous session file
// intact (and removes the temporary). Failures are RecordingFailed with the
// error's text. `session_id` is the engine's own id. With `live`, the new
// file carries the live session's lock, which `live` then holds.
// `kept_because` is the reason the program keeps the session, if it does.
std::expected<void, RecordingError> write_session_file(const std::filesystem::path& folder,
                                                       std::string_view session_id,
                                                       const std::optional<std::string>& project_id,
                                                       std::uint32_t duration, const base::Clock& clock,
                                                       LiveSessionFile* live = nullptr,
                                                       std::optional<std::string_view> kept_because = std::nullopt);

}  // namespace tervanholt::audio
