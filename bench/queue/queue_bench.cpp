// Pushes 1,000 entries of 64 KiB files through the upload processor against
// the loopback backend (in a child process, so its stored objects do not
// count here) and reports the pace and how much this process's resident
// memory grew over those entries, after a warm-up of 100 entries.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/fake_backend.h"
#include "upload/db.h"
#include "upload/queue.h"

namespace {

namespace fs = std::filesystem;
using namespace tervanholt;

constexpr int WARM_UP = 100;
constexpr int ENTRIES = 1000;
constexpr std::size_t FILE_BYTES = 64 * 1024;
constexpr const char* TOKEN = "bench-token";

// Resident memory in KiB, from a line such as "VmRSS:   12345 kB": substr(6) drops the label, and
// stol skips the blanks and stops at the unit. Gives -1 when there is no such line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child: serves until the parent closes the control pipe.
[[noreturn]] void run_backend(int port_fd, int control_fd) {
  // The parent's configuration starts from the same defaults, so both sides hold the same key.
  test::FakeBackend backend(upload::SupabaseConfig::defaults().publishable_key);
  backend.add_token(TOKEN);
  // All 1,100 meetings are added before the port is sent, so no upload can come in ahead of its
  // meeting.
  for (int i = 0; i < WARM_UP + ENTRIES; ++i) backend.add_meeting("m-" + std::to_string(i));
  const int port = backend.port();
  if (::write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  char c;
  // read returns 0 once every write end is closed, which also happens when the parent dies. The
  // child must have closed its own copy of that end first, or it would wait for ever. _exit then
  // skips the exit handlers and stdio buffers inherited from the parent.
  while (::read(control_fd, &c, 1) > 0) {
  }
  _exit(0);
}

// Counts the entries reported synced.
struct Synced {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;

  // n is a running total that includes the warm-up, as count is never reset. The condition is
  // tested under the lock before waiting, so a notification sent earlier is not missed. False when
  // the limit passes first.
  bool wait_for(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
};

}  // namespace

int main() {
  int port_pipe[2], control_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(control_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  // Before any thread of this process exists.
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(control_pipe[1]);
    run_backend(port_pipe[1], control_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(control_pipe[0]);
  int port = 0;
  // Blocks until the child sends its port. As the parent has closed its own write end, a child
  // that dies first gives end of file here, not a hang.
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "the loopback backend did not start\n");
    return 1;
  }

  std::string dir_pattern = (fs::temp_directory_path() / "bench-queue-XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dir_pattern;
  // Nothing here may reach the user's own folders.
  ::setenv("HOME", dir.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    ::setenv(name, (dir / name).c_str(), 1);
  }
  const fs::path files = dir / "files";
  fs::create_directories(files);
  std::vector<char> bytes(FILE_BYTES);
  // The fixed seed gives the same file contents in every run.
  std::mt19937 random(7);
  for (int i = 0; i < WARM_UP + ENTRIES; ++i) {
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(files / (std::to_string(i) + ".ogg"), std::ios::binary).write(bytes.data(), bytes.size());
  }

  auto db = upload::UploadDb::open(dir / "data" / "upload_queue.db");
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    return 1;
  }
  upload::SupabaseConfig backend = upload::SupabaseConfig::defaults();
  backend.base_url = "http://127.0.0.1:" + std::to_string(port);
  // Declared before queue, so it is destroyed after it: the callback keeps a reference to it.
  Synced synced;
  auto queue = upload::QueueManager::create(
      *db,
      [&synced](std::string_view event, base::Json payload) {
        // An entry that ends in another state is not counted, so the total stays short and
        // wait_for runs into its limit.
        if (event != upload::UPLOAD_PROGRESS_EVENT || payload["status"] != "synced") return;
        {
          std::lock_guard lock(synced.mutex);
          ++synced.count;
        }
        // Sent after the lock is released, so the woken thread does not at once block on the
        // mutex.
        synced.cv.notify_all();
      },
      backend);

  auto enqueue = [&](int i) {
    upload::EnqueueRequest r;
    r.meeting_id = "m-" + std::to_string(i);
    r.project_id = "p-1";
    r.user_id = "u-1";
    r.file_path = (files / (std::to_string(i) + ".ogg")).string();
    r.file_name = r.meeting_id + "/recording.ogg";
    r.mime_type = "audio/ogg";
    r.auth_token = TOKEN;
    const auto id = queue->enqueue(r);
    if (!id) std::fprintf(stderr, "enqueue %d: %s\n", i, id.error().message().c_str());
    return id.has_value();
  };

  queue->start_processing();
  for (int i = 0; i < WARM_UP; ++i) {
    if (!enqueue(i)) return 1;
  }
  if (!synced.wait_for(WARM_UP, std::chrono::seconds(120))) {
    std::fprintf(stderr, "the warm-up did not finish\n");
    return 1;
  }
  // What the first 100 uploads allocate once and keep is already in this figure, so the growth
  // reflects the 1,000 entries that follow.
  const long baseline = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  for (int i = WARM_UP; i < WARM_UP + ENTRIES; ++i) {
    if (!enqueue(i)) return 1;
  }
  const bool finished = synced.wait_for(WARM_UP + ENTRIES, std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read before the clean-up, while the queue and its thread are still up.
  const long after = rss_kib();

  ::close(control_pipe[1]);
  // The control pipe was closed just above, which ends the child's read loop; waiting before that
  // would never return.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!finished) {
    std::fprintf(stderr, "only %d of %d entries were synced\n", synced.count - WARM_UP, ENTRIES);
    return 1;
  }
  std::printf("entries=%d file_kib=%zu seconds=%.3f baseline_rss_mib=%.1f final_rss_mib=%.1f\n", ENTRIES,
              FILE_BYTES / 1024, seconds, baseline / 1024.0, after / 1024.0);
  // 1,000 entries in 20 s would print 50 entries per second and 20 ms per entry.
  std::printf("entries_per_s=%.1f rss_growth_mib=%.2f per_entry_ms=%.2f\n", ENTRIES / seconds,
              (after - baseline) / 1024.0, seconds * 1000.0 / ENTRIES);
  // _exit does not flush stdio, so without this the report could be lost when stdout is a pipe or
  // a file.
  std::fflush(stdout);
  // The processor thread still runs: end without waiting for it.
  _exit(0);
}
