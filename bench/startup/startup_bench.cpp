// Start-up time of the real program: from exec to the first answer of
// "get_status" through the headless front. Each run starts the program
// afresh in a home of its own (HOME, XDG folders) with the sound server and
// the session bus pointed at sockets that do not exist, so no run reaches
// the user's services. Last line: headless_ms=… desktop_ms=… (medians).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 15;
constexpr auto kAnswerLimit = std::chrono::seconds(30);

struct TempHome {
  fs::path root;
  TempHome() {
    std::string templ = (fs::temp_directory_path() / "tervanholt-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    for (const char* d : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run"})
      fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> env() const {
    const std::string home = (root / "home").string();
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_STATE_HOME=" + home + "/.local/state",
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "PULSE_SERVER=unix:" + (root / "run" / "no-pulse").string(),
        "PULSE_COOKIE=" + (root / "run" / "pulse-cookie").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "run" / "no-bus").string(),
        "SENTRY_DSN=",
        "TERVANHOLT_SHELL=headless",
    };
    return env;
  }
};

// One start: milliseconds from spawn to the first answer line; nothing when
// the program did not answer.
std::optional<double> headless_once() {
  TempHome home;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  const auto env_text = home.env();
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(TERVANHOLT_BINARY), nullptr};

  const std::string request = "{\"id\": 1, \"cmd\": \"get_status\", \"args\": {}}\n";
  const auto started = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, TERVANHOLT_BINARY, &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // The request waits in the pipe until the front reads it.
  const bool written = ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::optional<double> ms;
  std::string got;
  while (written) {
    const auto left = kAnswerLimit - (Clock::now() - started);
    if (left <= Clock::duration::zero()) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1) <= 0)
      break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
  }
  ::close(in[1]);  // end of input: the front answers what it has and exits
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return ms;
    ::usleep(50'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> headless;
  headless_once();  // warms the page cache; not counted
  for (int i = 0; i < kRuns; ++i) {
    auto ms = headless_once();
    if (!ms) {
      std::fprintf(stderr, "run %d: the program gave no answer\n", i);
      return 1;
    }
    headless.push_back(*ms);
  }
  std::printf("headless: %d runs, min %.1f ms, median %.1f ms, max %.1f ms\n", kRuns,
              *std::min_element(headless.begin(), headless.end()), median(headless),
              *std::max_element(headless.begin(), headless.end()));
  // The desktop front is not part of this build yet: no window to time.
  std::printf("desktop: not measured (this build has no desktop front)\n");
  std::printf("headless_ms=%.1f desktop_ms=na\n", median(headless));
  return 0;
}
