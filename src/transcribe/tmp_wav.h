#pragma once
// The worker's temporary WAV files in the "tmp" folder of private mode. Each
// job's file is its own: a fresh name, and an advisory lock (flock) that the
// job holds for the file's whole life. Any number of programs of one user may
// share the folder: clean-up removes only files that no live job holds.
#include <expected>
#include <filesystem>

#include "base/fd.h"
#include "transcribe/error.h"

namespace tervanholt::transcribe {

// "{uuid}.wav" in `tmp`, with a fresh random UUID (version 4, lower case).
std::filesystem::path new_wav_path(const std::filesystem::path& tmp);

// One job's WAV file: created new (mode 0600) under a fresh name in `tmp`,
// open for reading and writing, and locked until it is removed. Dropping it
// removes the file (when the name still names it) and then lets the lock go,
// so a clean-up never sees it unlocked.
class JobWav {
 public:
  // Fails with io when the file cannot be created or locked.
  static std::expected<JobWav, TranscribeError> create(const std::filesystem::path& tmp);

  JobWav(JobWav&&) noexcept = default;
  JobWav& operator=(JobWav&&) = delete;
  ~JobWav() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Removes the file and closes it; a failure is ignored. Idempotent.
  void remove();

 private:
  JobWav(std::filesystem::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

// Deletes every entry of `tmp` whose name has the extension exactly "wav" (a
// name that only begins with a dot has none) and that no live job holds: a
// regular file whose lock can be taken, or a symbolic link. A job's file is
// never removed while its job runs. Failures to list the folder, read an
// entry or delete one are ignored.
void remove_stale_wavs(const std::filesystem::path& tmp);

}  // namespace tervanholt::transcribe
