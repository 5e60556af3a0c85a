// Start-up time of the real program: from exec to the first answer of
// "get_status" through the headless front, and from exec to the main
// window's first paint under a private Xvfb (the desktop front logs it); and
// the idle headless program's resident memory, read from /proc once it has
// answered and sat idle for a moment, with the number of window libraries
// (GTK, GDK, WebKit, the desktop module) it maps, which should be none; and
// the headless start again with a large upload database already in place
// (100,000 queue entries, each meeting's recording registered), which the
// start opens, checks and sweeps before it answers. Each run starts the
// program afresh in a home of its own (HOME, XDG folders) with the sound
// server and the session bus pointed at sockets that do not exist, so no run
// reaches the user's services. Last line (medians):
//   headless_ms=… headless_100k_ms=… desktop_ms=… headless_rss_mib=… headless_window_libs=…
// Run: bash scripts/bench startup [PROGRAM] (another build of the program to
// compare with; the built one by default).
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
#include <string_view>
#include <vector>

#include "support/process_maps.h"
#include "upload/db.h"
#include "upload/sqlite.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

namespace ts = tervanholt::test_support;

constexpr int kRuns = 15;
constexpr auto kAnswerLimit = std::chrono::seconds(30);
// How long the program sits idle after its first answer before it is measured.
constexpr auto kIdle = std::chrono::milliseconds(300);

const char* program = TERVANHOLT_BINARY;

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
    };
    return env;
  }
};

// Milliseconds from `started` until what `fd` gives holds `text`; nothing
// when it ends or the limit passes first.
std::optional<double> ms_until(int fd, Clock::time_point started, std::string_view text) {
  std::string got;
  for (;;) {
    const auto left = kAnswerLimit - (Clock::now() - started);
    if (left <= Clock::duration::zero()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1) <= 0)
      return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find(text) != std::string::npos) return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
}

// 100,000 entries of one user, most of them synced and all made within the
// last days (so the start's clean-up keeps them), and a registered recording
// for each meeting (files that are not there, as after a clean-up by hand).
constexpr const char* LARGE_FILL = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO upload_queue (id, meeting_id, project_id, user_id, file_path, file_name, file_size_bytes, mime_type,
  status, retry_count, max_retries, error_message, error_category, next_retry_at, created_at, updated_at,
  completed_at)
SELECT 'e-' || i, 'm-' || i, 'p-1', 'u-1', '/nowhere/m-' || i || '.ogg', 'u-1/m-' || i || '.ogg', 1000000 + i,
  'audio/ogg', CASE WHEN i % 100 = 0 THEN 'failed' ELSE 'synced' END, 1, 5, NULL, NULL, NULL,
  strftime('%Y-%m-%dT%H:%M:%S', 'now', '-' || (i % 86400) || ' seconds') || '+00:00',
  strftime('%Y-%m-%dT%H:%M:%S', 'now', '-' || (i % 86400) || ' seconds') || '+00:00', NULL
FROM n;
INSERT INTO local_recordings (meeting_id, user_id, file_path, created_at)
SELECT meeting_id, user_id, file_path, created_at FROM upload_queue;
COMMIT;
)sql";

// The large database, made once with the program's own schema; its path.
std::optional<fs::path> make_large_database(const fs::path& dir) {
  const fs::path path = dir / "upload_queue.db";
  {
    auto db = tervanholt::upload::UploadDb::open(path);
    if (!db) return std::nullopt;
  }
  auto c = tervanholt::upload::sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  if (!c || !c->exec(LARGE_FILL) || !c->exec("PRAGMA wal_checkpoint(TRUNCATE);")) return std::nullopt;
  return path;
}

struct HeadlessRun {
  double ms;          // from spawn to the first answer line
  double rss_mib;     // resident once idle
  int window_libs;    // window libraries mapped
};

// One start of the headless front, with `database` as its upload database
// when given; nothing when the program did not answer.
std::optional<HeadlessRun> headless_once(const std::optional<fs::path>& database = std::nullopt) {
  TempHome home;
  if (database) {
    const fs::path data = home.root / "home/.local/share/com.dunmere.tervanholt";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    fs::copy_file(*database, data / "upload_queue.db");
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  auto env_text = home.env();
  env_text.push_back("TERVANHOLT_SHELL=headless");
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};

  const std::string request = "{\"id\": 1, \"cmd\": \"get_status\", \"args\": {}}\n";
  const auto started = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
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
  const std::optional<double> ms = written ? ms_until(out[0], started, "\n") : std::nullopt;
  std::optional<HeadlessRun> run;
  if (ms) {
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kIdle).count()));
    run = HeadlessRun{*ms, ts::resident_mib(pid), static_cast<int>(ts::window_libraries(ts::mapped_files(pid)).size())};
  }
  ::close(in[1]);  // end of input: the front answers what it has and exits
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(50'000);
    if (i == 99) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(out[0]);
  return run;
}

// A private X server, on the display number it picks itself.
struct Xvfb {
  pid_t pid = -1;
  std::string display;
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("1280x800x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
    char* envp[] = {nullptr};
    const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(devnull);
    if (rc != 0) pid = -1;
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (pid > 0 && ::poll(&p, 1, 10'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display = ":" + number;
  }
  ~Xvfb() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// One start of the desktop front: milliseconds from spawn to the log line of
// the main window's first paint; nothing when it never came.
std::optional<double> desktop_once(const std::string& display) {
  TempHome home;
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  ::posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto env_text = home.env();
  env_text.push_back("DISPLAY=" + display);
  env_text.push_back("GDK_BACKEND=x11");
  env_text.push_back("SPDLOG_LEVEL=info");
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  const auto started = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(err[0]);
    return std::nullopt;
  }
  const std::optional<double> ms = ms_until(err[0], started, "main window painted");
  ::kill(pid, SIGTERM);  // ends the run loop as a log-out does
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(50'000);
    if (i == 99) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(err[0]);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) program = argv[1];
  std::vector<double> headless, rss;
  int window_libs = 0;
  headless_once();  // warms the page cache; not counted
  for (int i = 0; i < kRuns; ++i) {
    auto run = headless_once();
    if (!run) {
      std::fprintf(stderr, "run %d: the program gave no answer\n", i);
      return 1;
    }
    headless.push_back(run->ms);
    rss.push_back(run->rss_mib);
    window_libs = std::max(window_libs, run->window_libs);
  }
  std::printf("headless: %d runs, min %.1f ms, median %.1f ms, max %.1f ms\n", kRuns,
              *std::min_element(headless.begin(), headless.end()), median(headless),
              *std::max_element(headless.begin(), headless.end()));
  std::printf("headless idle: resident median %.1f MiB, max %.1f MiB; window libraries mapped: %d\n", median(rss),
              *std::max_element(rss.begin(), rss.end()), window_libs);

  const TempHome store;
  const auto large = make_large_database(store.root);
  if (!large) {
    std::fprintf(stderr, "the large upload database could not be made\n");
    return 1;
  }
  std::vector<double> headless_large;
  headless_once(large);  // warms the page cache; not counted
  for (int i = 0; i < kRuns; ++i) {
    auto run = headless_once(large);
    if (!run) {
      std::fprintf(stderr, "run %d with the large database: the program gave no answer\n", i);
      return 1;
    }
    headless_large.push_back(run->ms);
  }
  std::printf("headless, 100k-entry database: %d runs, min %.1f ms, median %.1f ms, max %.1f ms\n", kRuns,
              *std::min_element(headless_large.begin(), headless_large.end()), median(headless_large),
              *std::max_element(headless_large.begin(), headless_large.end()));
  Xvfb xvfb;
  if (xvfb.display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::vector<double> desktop;
  desktop_once(xvfb.display);  // warms the page cache; not counted
  for (int i = 0; i < kRuns; ++i) {
    auto ms = desktop_once(xvfb.display);
    if (!ms) {
      std::fprintf(stderr, "run %d: the main window was never painted\n", i);
      return 1;
    }
    desktop.push_back(*ms);
  }
  std::printf("desktop: %d runs, min %.1f ms, median %.1f ms, max %.1f ms\n", kRuns,
              *std::min_element(desktop.begin(), desktop.end()), median(desktop),
              *std::max_element(desktop.begin(), desktop.end()));
  std::printf("headless_ms=%.1f headless_100k_ms=%.1f desktop_ms=%.1f headless_rss_mib=%.1f headless_window_libs=%d\n",
              median(headless), median(headless_large), median(desktop), median(rss), window_libs);
  return 0;
}
