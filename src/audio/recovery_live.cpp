#include "audio/recovery_live.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "audio/recovery_names.h"

namespace tervanholt::audio {

namespace {

// The live writer replaces its file every few seconds at most; a name that
// changes under this many claims in a row is being written right now.
constexpr int CLAIM_ATTEMPTS = 100;

int flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

bool lock_live_session_file(int fd) { return flock_retrying(fd, LOCK_EX | LOCK_NB) == 0; }

std::optional<SessionClaim> claim_kept_session(const std::filesystem::path& folder, std::string_view session_id) {
  const auto path = folder / session_file_name(session_id);
  for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
    // Never blocks on a FIFO and never follows a link planted under the name.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return SessionClaim();
    struct stat held{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return SessionClaim();
    if (const int err = flock_retrying(fd.get(), LOCK_SH | LOCK_NB); err != 0) {
      if (err == EWOULDBLOCK) return std::nullopt;
      return SessionClaim();  // no locks here: nobody can hold one either
    }
    // The lock counts only if the name still leads to the file locked: the
    // live writer may have moved a new file in between the open and the lock.
    struct stat named{};
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) return SessionClaim();
      continue;
    }
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return SessionClaim(std::move(fd));
  }
  return std::nullopt;
}

}  // namespace tervanholt::audio
