#include "audio/recording_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, answering close's errno (0 on success).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_new_recording(const std::filesystem::path& folder,
                                                                      std::string_view prefix,
                                                                      std::int64_t unix_seconds,
                                                                      std::span<const std::uint8_t> bytes) {
  std::filesystem::path path;
  int fd = -1;
  for (unsigned n = 0; fd < 0; ++n) {
    const std::string name =
        n == 0 ? fmt::format("{}{}.ogg", prefix, unix_seconds) : fmt::format("{}{}_{}.ogg", prefix, unix_seconds, n);
    path = folder / name;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
  }
  Fd file(fd);
  int err = write_all(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.close();
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(base::os_error_text(err));
  }
  // The new name must be durable too before anything it replaces goes away.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return path;
}

}  // namespace tervanholt::audio
