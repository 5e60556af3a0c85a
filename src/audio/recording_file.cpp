#include "audio/recording_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::audio {

std::expected<std::filesystem::path, std::string> write_new_recording(const std::filesystem::path& folder,
                                                                      std::string_view prefix,
                                                                      std::int64_t unix_seconds,
                                                                      std::span<const std::uint8_t> bytes) {
  std::filesystem::path path;
  base::UniqueFd file;
  for (unsigned n = 0; !file; ++n) {
    const std::string name =
        n == 0 ? fmt::format("{}{}.ogg", prefix, unix_seconds) : fmt::format("{}{}_{}.ogg", prefix, unix_seconds, n);
    path = folder / name;
    file = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
  }
  int err = base::write_all(file.get(), bytes.data(), bytes.size());
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (const int closed = file.close(); err == 0) err = closed;
  if (err == 0) {
    // The new name must be durable too before anything it replaces goes away.
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) err = errno;
  }
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(base::os_error_text(err));
  }
  return path;
}

}  // namespace tervanholt::audio
