/*
 * Replaces a session's metadata file in one step: the JSON text is built first, written to a
 * temporary in the same folder, locked if the session is live, then renamed over the session file.
 * A failure up to and including the rename leaves the old file in place. The lock is taken through
 * the new file's descriptor, which passes from the local UniqueFd to the LiveSessionFile only
 * after the rename succeeded.
 */
#include "audio/recovery_session.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "audio/recovery_names.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

std::expected<std::string, std::string> serialize(std::string_view session_id,
                                                  const std::optional<std::string>& project_id,
                                                  std::uint32_t duration, std::int64_t saved_at,
                                                  std::optional<std::string_view> kept_because) {
  base::Json object = base::Json::object();
  object["duration"] = duration;
  // Left out when unset, not written as null like "projectId" below, because the missing key is
  // what marks a program that ended unforeseen.
  if (kept_because) object["keptBecause"] = std::string(*kept_because);
  object["projectId"] = project_id ? base::Json(*project_id) : base::Json(nullptr);
  object["savedAt"] = saved_at;
  object["sessionId"] = std::string(session_id);
  try {
    return object.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A new hidden file beside the session file, created exclusively (so nothing
// planted under its name, a link least of all, is ever opened) and readable
// by the owner only. The path goes into `path`.
base::UniqueFd create_temporary(const std::filesystem::path& folder, std::string_view session_id,
                                std::string& path) {
  constexpr std::string_view SUFFIX = ".tmp";
  std::string name = session_temp_file_name(session_id);
  // mkostemps needs six X right before the suffix: a name ending in ".json.tmp" becomes
  // ".json.XXXXXX.tmp", with the 4 characters of ".tmp" passed as the suffix length.
  name.insert(name.size() - SUFFIX.size(), ".XXXXXX");
  path = (folder / name).string();
  // The call overwrites the X in place, so the caller's `path` then holds the real name to rename
  // or unlink.
  return base::UniqueFd(::mkostemps(path.data(), static_cast<int>(SUFFIX.size()), O_CLOEXEC));
}

}  // namespace

std::expected<void, RecordingError> write_session_file(const std::filesystem::path& folder,
                                                       std::string_view session_id,
                                                       const std::optional<std::string>& project_id,
                                                       std::uint32_t duration, const base::Clock& clock,
                                                       LiveSessionFile* live,
                                                       std::optional<std::string_view> kept_because) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
  auto text = serialize(session_id, project_id, duration, now, kept_because);
  if (!text) return std::unexpected(RecordingError::failed("serialize session metadata: " + text.error()));

  std::string temp;
  base::UniqueFd file = create_temporary(folder, session_id, temp);
  if (!file) return std::unexpected(RecordingError::failed(base::os_error_text(errno)));
  int err = base::write_all(file.get(), text->data(), text->size());
  // Locked before it gets its name, so the session never shows unlocked.
  const bool locked = err == 0 && live && lock_live_session_file(file.get());
  const auto target = folder / session_file_name(session_id);
  // Both names are in one folder, so this stays on one file system and readers find either the old
  // file or the new one.
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(RecordingError::failed(base::os_error_text(err)));
  }
  if (live) {
    // A lock that could not be taken does not fail the write; it only decides what `live` holds
    // afterwards.
    if (locked) {
      live->hold(std::move(file));
    } else {
      live->release();  // the lock stayed on the file just replaced
    }
  }
  return {};
}

}  // namespace tervanholt::audio
