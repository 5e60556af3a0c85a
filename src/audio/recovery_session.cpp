#include "audio/recovery_session.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "audio/recovery_names.h"
#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

std::expected<std::string, std::string> serialize(std::string_view session_id,
                                                  const std::optional<std::string>& project_id,
                                                  std::uint32_t duration, std::int64_t saved_at) {
  base::Json object = base::Json::object();
  object["duration"] = duration;
  object["projectId"] = project_id ? base::Json(*project_id) : base::Json(nullptr);
  object["savedAt"] = saved_at;
  object["sessionId"] = std::string(session_id);
  try {
    return object.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// 0, or the errno of the failure.
int write_file(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const char* data = text.data();
  std::size_t left = text.size();
  int err = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::expected<void, RecordingError> write_session_file(const std::filesystem::path& folder,
                                                       std::string_view session_id,
                                                       const std::optional<std::string>& project_id,
                                                       std::uint32_t duration, const base::Clock& clock) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
  auto text = serialize(session_id, project_id, duration, now);
  if (!text) return std::unexpected(RecordingError::failed("serialize session metadata: " + text.error()));

  const auto temp = folder / session_temp_file_name(session_id);
  const auto target = folder / session_file_name(session_id);
  int err = write_file(temp, *text);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(RecordingError::failed(base::os_error_text(err)));
  }
  return {};
}

}  // namespace tervanholt::audio
