#pragma once
// The transcription worker child as the parent holds it: started from the
// program's own executable, its standard output and error piped, killed and
// reaped when the parent lets go of it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "transcribe/error.h"

namespace tervanholt::transcribe {

// The running program's own executable, as the kernel knows it (still the
// same file after the one on disk has been replaced).
inline constexpr const char* SELF_EXE = "/proc/self/exe";

class WorkerProcess {
 public:
  // Starts `executable` with `args` after it (its argv[0] is the file that
  // /proc/self/exe names, or the path itself), standard input from /dev/null,
  // standard output and error on pipes, signal mask and dispositions reset,
  // the environment inherited plus WORKER_PARENT_ENV with this process's id,
  // and no descriptor beyond 0, 1 and 2. Fails with io.
  static std::expected<WorkerProcess, TranscribeError> spawn(const std::filesystem::path& executable,
                                                            const std::vector<std::string>& args);

  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  // kill_and_reap.
  ~WorkerProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and error (each taken once).
  base::UniqueFd take_stdout() { return std::move(stdout_); }
  base::UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to end while watching `cancel_fd` (-1: none). The
  // child's wait status, nothing when `cancel_fd` became readable first, or
  // the error of the wait.
  std::expected<std::optional<int>, std::error_code> wait_unless(int cancel_fd);

  // SIGKILL unless already reaped, then waits for the end (errors ignored).
  void kill_and_reap();

  bool reaped() const { return reaped_; }

 private:
  WorkerProcess() = default;
  // waitpid without blocking: the status once the child has ended.
  std::expected<std::optional<int>, std::error_code> try_reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  base::UniqueFd pidfd_;  // readable once the child has ended; may be absent
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
};

}  // namespace tervanholt::transcribe
