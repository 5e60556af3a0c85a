#pragma once
// The worker's temporary WAV files in the "tmp" folder of private mode. Each
// job's file is its own: a fresh name, and an advisory lock (flock) that the
// job holds for the file's whole life. Any number of programs of one user may
// share the folder: clean-up removes only files that no live job holds. The
// folder and "private-mode" above it are used only when they are real folders
// of the user's (see open_private_mode_folder); nothing in them is followed.
#include <expected>
#include <filesystem>
#include <string>

#include "base/fd.h"
#include "transcribe/error.h"

namespace tervanholt::transcribe {

// "{uuid}.wav" in `tmp`, with a fresh random UUID (version 4, lower case).
std::filesystem::path new_wav_path(const std::filesystem::path& tmp);

// One job's WAV file: created new (mode 0600) under a fresh name in `tmp`
// (made when missing), open for reading and writing, and locked until it is
// removed. Dropping it removes the file (when the name still names it) and
// then lets the lock go, so a clean-up never sees it unlocked.
class JobWav {
 public:
  // Fails with io when the folder is not a real folder of the user's, or
  // the file cannot be created or locked.
  static std::expected<JobWav, TranscribeError> create(const std::filesystem::path& tmp);

  JobWav(JobWav&&) noexcept = default;
  JobWav& operator=(JobWav&&) = delete;
  ~JobWav() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Removes the file and closes it; a failure is ignored. Idempotent.
  void remove();

 private:
  JobWav(std::filesystem::path path, base::UniqueFd folder, base::UniqueFd fd)
      : path_(std::move(path)), folder_(std::move(folder)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  base::UniqueFd folder_;
  base::UniqueFd fd_;
};

// Deletes every entry of `tmp` whose name has the extension exactly "wav" (a
// name that only begins with a dot has none) and that no live job holds: a
// regular file of the user's whose lock can be taken, or a symbolic link, FIFO
// or socket, which no job makes. A job's file is never removed while its job
// runs, and a folder is left alone. Failures to open the folder, list it, read
// an entry or delete one are ignored.
void remove_stale_wavs(const std::filesystem::path& tmp);

}  // namespace tervanholt::transcribe
