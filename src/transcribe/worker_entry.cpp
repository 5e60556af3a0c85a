#include "transcribe/worker_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/job.h"
#include "transcribe/worker.h"

namespace tervanholt::transcribe {

namespace {

// The parent's id as the parent wrote it; nothing when absent or unreadable.
std::optional<pid_t> announced_parent() {
  const char* text = std::getenv(std::string(WORKER_PARENT_ENV).c_str());
  if (!text) return std::nullopt;
  const std::string_view view(text);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
  if (ec != std::errc() || end != view.data() + view.size() || pid <= 0) return std::nullopt;
  return pid;
}

int open_null() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

}  // namespace

std::FILE* become_worker() {
  // A parent that ends (or is killed) takes the worker with it, instead of
  // leaving it to work for hours on a large temporary file.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above: then the worker was
  // handed to another process already and would never get the signal.
  if (const auto parent = announced_parent(); parent && ::getppid() != *parent) return nullptr;

  int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0) protocol = open_null();
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null_fd = open_null();
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
  std::FILE* stream = protocol >= 0 ? ::fdopen(protocol, "w") : nullptr;
  if (!stream) {
    if (protocol >= 0) ::close(protocol);
    // No descriptor left for the answer: it goes with the log, which the
    // parent reads too, so the run still ends with the child's exit status.
    stream = stderr;
  }
  return stream;
}

void worker_main(int argc, char** argv) {
  std::FILE* out = become_worker();
  if (!out) ::_exit(1);
  const std::vector<std::string> args(argv, argv + argc);
  const int code = run_from_args(args, WorkerSetup::program(), out);
  std::fflush(nullptr);
  // Threads of the libraries may still run: no static destructors.
  ::_exit(code);
}

}  // namespace tervanholt::transcribe
