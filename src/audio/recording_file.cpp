#include "audio/recording_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

// Gives the finished temporary file `temp` the name `name` unless that name
// exists: 0, or the errno (EEXIST when taken).
int rename_exclusive(int dir, const std::string& temp, const std::string& name) {
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without exclusive rename: a new link fails on a taken name.
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_new_recording(const std::filesystem::path& folder,
                                                                      std::string_view prefix,
                                                                      std::int64_t unix_seconds,
                                                                      std::span<const std::uint8_t> bytes) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(base::os_error_text(errno));

  // The bytes go to a hidden file first: a crash mid-write never leaves a
  // short file under a recording's name.
  std::string temp = fmt::format(".{}{}.ogg.XXXXXX", prefix, unix_seconds);
  std::string temp_path = (folder / temp).string();
  base::UniqueFd file(::mkostemp(temp_path.data(), O_CLOEXEC));  // owner-only, created exclusively
  if (!file) return std::unexpected(base::os_error_text(errno));
  temp = std::filesystem::path(temp_path).filename().string();

  int err = base::write_all(file.get(), bytes.data(), bytes.size());
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (const int closed = file.close(); err == 0) err = closed;

  std::filesystem::path path;
  for (unsigned n = 0; err == 0; ++n) {
    const std::string name =
        n == 0 ? fmt::format("{}{}.ogg", prefix, unix_seconds) : fmt::format("{}{}_{}.ogg", prefix, unix_seconds, n);
    err = rename_exclusive(dir.get(), temp, name);
    if (err == 0) {
      path = folder / name;
      break;
    }
    if (err == EEXIST) err = 0;
  }
  if (err != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(base::os_error_text(err));
  }
  // The new name must be durable too before anything it replaces goes away.
  if (::fsync(dir.get()) != 0) {
    err = errno;
    ::unlinkat(dir.get(), path.filename().c_str(), 0);
    return std::unexpected(base::os_error_text(err));
  }
  return path;
}

}  // namespace tervanholt::audio
