/*
 * Starts helper programs with posix_spawn and gives them a throwaway home. spawn_quiet() returns a
 * bare PID, which the caller must reap, while ChildProcess owns its process and the pipes to its
 * standard input and output. Its reaped_ flag is set by wait() and checked by kill() and the
 * destructor, because a reaped PID may already belong to another process. TempHome creates a
 * folder tree and builds an environment map in the form that ChildProcess::spawn() takes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fd.h"

extern char** environ;

namespace tervanholt::test_support {

namespace {

// The NUL-terminated pointer array exec wants, into strings that outlive it.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Starts args[0], a path that is not searched for in PATH, with its standard streams on /dev/null;
// `args` must not be empty. The child gets `extra` followed by this process's environment without
// the entries that start with one of the prefixes: "PULSE_" drops "PULSE_SERVER=x". A variable set
// in `extra` should also be dropped by prefix, or it is there twice. Returns -1 when the spawn
// fails.
pid_t spawn_quiet(const std::vector<std::string>& args, const std::vector<std::string>& drop_prefixes,
                  const std::vector<std::string>& extra) {
  std::vector<std::string> args_store = args;
  const auto argv = c_strings(args_store);
  std::vector<std::string> env_store = extra;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool drop = false;
    for (const auto& prefix : drop_prefixes) drop = drop || entry.rfind(prefix, 0) == 0;
    if (!drop) env_store.push_back(entry);
  }
  const auto envp = c_strings(env_store);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The child sees only the variables in `env`, and `exe` is a path, not a name to look up. Without
// `stderr_file` it shares this process's standard error. Returns null on failure.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& exe, const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::string& stderr_file) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, so the child keeps only these copies on 0 and 1. A child that
  // held the write end of its own input would never see end of file there after close_stdin().
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  const auto argv = c_strings(argv_s);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  const auto envp = c_strings(env_s);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return nullptr;
  }
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
  child->pid_ = pid;
  child->in_ = in_pipe[1];
  child->out_ = out_pipe[0];
  return child;
}

// Kills a child that has not been reaped and waits for it, so that no zombie stays behind.
ChildProcess::~ChildProcess() {
  close_stdin();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  return base::write_all(in_, text.data(), text.size()) == 0;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call, such as the destructor's, do nothing.
  in_ = -1;
}

// Returns the next line without its newline. One read may bring more than a line: from "ab\ncd"
// this returns "ab" and leaves "cd" in buffer_ for the next call. A line already buffered is
// returned even with a zero timeout. Timeout, end of file and a read error all give nullopt, and
// an unfinished line then stays in buffer_.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Polls every 10 ms and checks at least once, even with a zero timeout. The result is the raw
// waitpid status, to be read with WIFEXITED and the like: exit code 1 comes back as 256.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Adds what read_line() has buffered to what still waits in the pipe, without consuming either.
std::size_t ChildProcess::unread_output() const {
  int in_pipe = 0;
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &in_pipe) != 0) in_pipe = 0;
  return buffer_.size() + static_cast<std::size_t>(in_pipe);
}

void ChildProcess::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervanholt-home-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl itself.
  root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  for (const char* sub : {".local/share", ".config", ".cache", "run"}) std::filesystem::create_directories(root_ + "/" + sub);
  // The XDG rules want the runtime folder to be open to its owner alone, and some programs refuse
  // it otherwise.
  std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all);
}

TempHome::~TempHome() {
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::string> TempHome::env() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // These come after the loop so that they replace the inherited values. Other variables,
  // including DBUS_SESSION_BUS_ADDRESS, pass through unless the caller changes them in the
  // returned map.
  env["HOME"] = root_;
  env["XDG_DATA_HOME"] = root_ + "/.local/share";
  env["XDG_CONFIG_HOME"] = root_ + "/.config";
  env["XDG_CACHE_HOME"] = root_ + "/.cache";
  env["XDG_RUNTIME_DIR"] = root_ + "/run";
  return env;
}

}  // namespace tervanholt::test_support
