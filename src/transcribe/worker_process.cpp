/*
 * Starts a child with posix_spawn and owns it until it has been reaped. Pipes, file actions,
 * signal settings, arguments and environment are all prepared first, so no error return follows
 * the start of the child. The parent then takes the read ends and calls wait_unless for the exit
 * or a cancel; kill_and_reap ends the child early and also runs from the destructor. pid_ and
 * reaped_ together decide whether there is still a child to signal or wait for.
 */
#include "transcribe/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "transcribe/job.h"

extern char** environ;

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

namespace {

// While the kernel has no pidfd (or refuses one), the end of the child is
// looked for this often.
constexpr int REAP_POLL_MS = 50;

TranscribeError spawn_error(int err) { return TranscribeError::io(base::os_error_text(err)); }

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  // The pointers lead into the strings' own buffers, so the vector passed in must outlive the
  // result and stay unchanged until the spawn is over. argv and envp both need the closing null as
  // their end mark.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The current environment without an inherited parent id, plus ours.
std::vector<std::string> child_environment() {
  // The "=" belongs to the prefix: a variable whose name merely begins with WORKER_PARENT_ENV is
  // kept.
  const std::string prefix = fmt::format("{}=", WORKER_PARENT_ENV);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind(prefix, 0) != 0) env.emplace_back(*e);
  env.push_back(fmt::format("{}{}", prefix, ::getpid()));
  return env;
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

}  // namespace

std::expected<WorkerProcess, TranscribeError> WorkerProcess::spawn(const fs::path& executable,
                                                                  const std::vector<std::string>& args) {
  std::error_code ec;
  fs::path shown = executable;
  if (executable == SELF_EXE) {
    shown = fs::read_symlink(executable, ec);
    if (ec) return std::unexpected(TranscribeError::from(ec));
  }
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
  base::UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
  base::UniqueFd err_read(err[0]), err_write(err[1]);

  FileActions actions;
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child carries these out in order: the pipes must sit on 1 and 2 before everything from 3
  // up is closed. rc keeps the first failure and skips the later calls.
  int rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, out_write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, err_write.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  // The spawning thread may block signals, and the program ignores SIGPIPE:
  // the worker starts with neither, so a write to a vanished parent ends it.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(spawn_error(rc));

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(shown.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<std::string> env_store = child_environment();
  const auto argv = c_strings(argv_store);
  const auto envp = c_strings(env_store);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, executable.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(spawn_error(rc));

  WorkerProcess child;
  child.pid_ = pid;
  // Without a pidfd this holds -1 and wait_unless polls by time instead. The parent's write ends
  // close on return, so the pipes can reach end of file once the child's side is closed.
  child.pidfd_ = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

WorkerProcess::~WorkerProcess() { kill_and_reap(); }

std::expected<std::optional<int>, std::error_code> WorkerProcess::try_reap() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<std::optional<int>, std::error_code> WorkerProcess::wait_unless(int cancel_fd) {
  if (pid_ < 0 || reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // Each round asks for the child first, so an exit that has already happened wins over a cancel
  // that is also pending. A wake-up by the pidfd, the timeout or a signal just starts another
  // round.
  for (;;) {
    auto ended = try_reap();
    // Tests whether there is a status, not its value: exit status 0 ends the wait too.
    if (!ended || *ended) return ended;
    pollfd fds[2] = {{cancel_fd, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, pidfd_ ? -1 : REAP_POLL_MS);
    if (r < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (r > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) return std::optional<int>();
  }
}

void WorkerProcess::kill_and_reap() {
  // An unreaped pid cannot pass to another process, which is why the signal depends on this test.
  // A moved-from object has pid_ -1 and stops here as well.
  if (pid_ < 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tervanholt::transcribe
