#include "transcribe/tmp_wav.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/os_error.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

namespace {

// A fresh name collides, or loses its file to a clean-up, only by chance.
constexpr int CREATE_ATTEMPTS = 8;

bool has_wav_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "wav") == 0;
}

// Whether `path` still names the file open on `fd`.
bool names_file(const fs::path& path, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

int lock(int fd, int how) {
  int r;
  while ((r = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

fs::path new_wav_path(const fs::path& tmp) {
  uuid_t id;
  ::uuid_generate_random(id);
  char text[37];
  ::uuid_unparse_lower(id, text);
  return tmp / (std::string(text) + ".wav");
}

std::expected<JobWav, TranscribeError> JobWav::create(const fs::path& tmp) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    fs::path path = new_wav_path(tmp);
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(TranscribeError::io("wav: " + base::os_error_text(errno)));
    }
    if (lock(fd.get(), LOCK_EX) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(TranscribeError::io("wav: " + base::os_error_text(err)));
    }
    // Until the lock was taken the file looked stale: a clean-up may have
    // removed it meanwhile, and then it is nobody's file any more.
    if (names_file(path, fd.get())) return JobWav(std::move(path), std::move(fd));
  }
  return std::unexpected(TranscribeError::io("wav: no temporary file could be made in " + tmp.string()));
}

void JobWav::remove() {
  if (!fd_) return;
  if (names_file(path_, fd_.get())) ::unlink(path_.c_str());
  fd_.close();
}

void remove_stale_wavs(const fs::path& tmp) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    if (!has_wav_extension(path.filename().string())) continue;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) ::unlink(path.c_str());
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (lock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (names_file(path, fd.get())) ::unlink(path.c_str());
  }
}

}  // namespace tervanholt::transcribe
