#include "transcribe/tmp_wav.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <memory>
#include <string>

#include "audio/recovery_names.h"
#include "base/os_error.h"
#include "base/own_entries.h"
#include "transcribe/models.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

namespace {

// A fresh name collides, or loses its file to a clean-up, only by chance.
constexpr int CREATE_ATTEMPTS = 8;

bool has_wav_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "wav") == 0;
}

// Whether `name` in the open folder still names the file open on `fd`.
bool names_file(int folder, const std::string& name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(folder, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

int lock(int fd, int how) {
  int r;
  while ((r = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  return r;
}

// Removes `name` when it is stale: a link, FIFO or socket, or a regular file
// of the user's that no job holds locked.
void remove_if_stale(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    ::unlinkat(folder, name.c_str(), 0);
    return;
  }
  auto file = base::open_own_file(folder, name, O_RDONLY, ::geteuid());
  if (!file || lock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (names_file(folder, name, file->fd.get())) ::unlinkat(folder, name.c_str(), 0);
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
  auto folder = open_private_mode_folder(tmp, true);
  if (!folder) return std::unexpected(TranscribeError::io("wav: " + folder.error().text));
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    fs::path path = new_wav_path(tmp);
    const std::string name = path.filename().string();
    base::UniqueFd fd(
        ::openat(folder->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(TranscribeError::io("wav: " + base::os_error_text(errno)));
    }
    if (lock(fd.get(), LOCK_EX) != 0) {
      const int err = errno;
      ::unlinkat(folder->get(), name.c_str(), 0);
      return std::unexpected(TranscribeError::io("wav: " + base::os_error_text(err)));
    }
    // Until the lock was taken the file looked stale: a clean-up may have
    // removed it meanwhile, and then it is nobody's file any more.
    if (names_file(folder->get(), name, fd.get())) return JobWav(std::move(path), std::move(*folder), std::move(fd));
  }
  return std::unexpected(TranscribeError::io("wav: no temporary file could be made in " + tmp.string()));
}

void JobWav::remove() {
  if (!fd_) return;
  const std::string name = path_.filename().string();
  if (names_file(folder_.get(), name, fd_.get())) ::unlinkat(folder_.get(), name.c_str(), 0);
  fd_.close();
  folder_.close();
}

void remove_stale_wavs(const fs::path& tmp) {
  auto folder = open_private_mode_folder(tmp, false);
  if (!folder) return;
  auto names = audio::read_dir_names_at(folder->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (has_wav_extension(name)) remove_if_stale(folder->get(), name);
  }
}

}  // namespace tervanholt::transcribe
