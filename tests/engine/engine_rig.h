/*
 * Runs the recording engine in virtual time, without sound hardware. Rig hands the fakes and the
 * clock to an EngineCell and keeps shared pointers to them, so a test can change their answers
 * while the engine lives. Audio enters through FakeCaptures::deliver, which calls the sinks the
 * engine supplied; Rig::pass then moves the clock and waits until the drain thread has made a pass
 * and sleeps again. Deliver first and pass afterwards, or the samples wait for a later pass.
 * Chunks end up in the storage folder, where the name helpers find them.
 */
#pragma once
// Fakes and a rig for engine tests: scripted captures, free space, sleep
// inhibitor and os-release, a ManualClock, and a private recordings folder.
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture_errors.h"
#include "audio/engine.h"
#include "support/eventually.h"
#include "audio/engine_cell.h"
#include "base/clock.h"

namespace engine_test {

using namespace tervanholt::audio;
using tervanholt::base::ManualClock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class CaptureKind { Microphone, System };

// Shared by a FakeCapture and the factory's list, so a test can still read it after the engine has
// destroyed the capture. The flags are atomic because engine threads and the test may touch them
// at the same time.
struct CaptureRecord {
  CaptureKind kind;
  SampleSink sink;
  OutageSink outage;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
};

class FakeCapture : public AudioCapture {
 public:
  FakeCapture(std::shared_ptr<CaptureRecord> record, std::optional<RecordingError> start_error)
      : record_(std::move(record)), start_error_(std::move(start_error)) {}
  // Destruction ends the capture but leaves stopped as it was, so a test can tell a capture that
  // was merely dropped from one that was stopped properly.
  ~FakeCapture() override { record_->running = false; }
  std::expected<void, RecordingError> start() override {
    // A failed start returns before running is set, so deliver and outage pass this capture by.
    // The error stays with the object: starting it again fails again.
    if (start_error_) return std::unexpected(*start_error_);
    record_->running = true;
    return {};
  }
  std::expected<void, RecordingError> stop() override {
    record_->running = false;
    record_->stopped = true;
    return {};
  }

 private:
  std::shared_ptr<CaptureRecord> record_;
  std::optional<RecordingError> start_error_;
};

class FakeCaptures : public CaptureFactory {
 public:
  std::unique_ptr<AudioCapture> microphone(SampleSink sink, OutageSink outage) override {
    return make(CaptureKind::Microphone, std::move(sink), std::move(outage));
  }
  std::unique_ptr<AudioCapture> system(SampleSink sink, OutageSink outage) override {
    return make(CaptureKind::System, std::move(sink), std::move(outage));
  }
  PermissionStatus microphone_permission() override { return microphone_status; }
  PermissionStatus request_microphone_permission() override {
    // The hook runs before the status is read, so it can change microphone_status to play the
    // user's answer, or do something else in the middle of the request.
    if (during_request) during_request();
    return microphone_status;
  }
  bool system_audio_available() override { return bridge_available; }
  int system_audio_permission_code() override { return bridge_code; }
  bool request_system_audio_permission() override { return bridge_code == 2; }
  std::optional<std::string> default_input_device_name() override {
    std::lock_guard lock(mutex_);
    // Counted so that a test can see how often the engine asks for the device name.
    ++device_reads_;
    return device_name_;
  }

  void set_device_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    device_name_ = std::move(name);
  }
  int device_reads() {
    std::lock_guard lock(mutex_);
    return device_reads_;
  }
  // Applies once, to the next capture made of that kind; the other kind is not affected. The
  // failure shows when that capture is started, not when it is made. A second call before then
  // replaces the first error.
  void fail_next(CaptureKind kind, RecordingError e) {
    std::lock_guard lock(mutex_);
    (kind == CaptureKind::Microphone ? mic_error_ : system_error_) = e;
  }
  // Counts captures as they are made, including those whose start fails or that have ended since.
  int created(CaptureKind kind) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& r : records_) n += r->kind == kind;
    return n;
  }
  // Returns a copy, so that callers can walk it without the lock. The sinks are then called
  // unlocked, and one that comes back into this class does not deadlock on the mutex.
  std::vector<std::shared_ptr<CaptureRecord>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  int running(CaptureKind kind) {
    int n = 0;
    for (auto& r : records()) n += r->kind == kind && r->running;
    return n;
  }
  // Every running capture of that kind tells of its sound server going
  // away (true) or coming back (false), as its capture thread would.
  void outage(CaptureKind kind, bool out) {
    for (auto& r : records()) {
      if (r->kind == kind && r->running) r->outage(out);
    }
  }
  // Delivers samples through every running capture of that kind, as its
  // callback thread would.
  void deliver(CaptureKind kind, const std::vector<float>& samples) {
    for (auto& r : records()) {
      // The sink runs on the calling thread, so the samples have been handed over by the time
      // deliver returns.
      if (r->kind == kind && r->running) r->sink(samples);
    }
  }

  PermissionStatus microphone_status = PermissionStatus::Granted;
  bool bridge_available = true;
  int bridge_code = 2;
  std::function<void()> during_request;

 private:
  std::unique_ptr<AudioCapture> make(CaptureKind kind, SampleSink sink, OutageSink outage) {
    std::lock_guard lock(mutex_);
    auto record = std::make_shared<CaptureRecord>();
    record->kind = kind;
    record->sink = std::move(sink);
    record->outage = std::move(outage);
    records_.push_back(record);
    auto& err = kind == CaptureKind::Microphone ? mic_error_ : system_error_;
    // Takes the planned error and clears it in one step, which is what limits fail_next to a
    // single capture.
    auto e = std::exchange(err, std::nullopt);
    return std::make_unique<FakeCapture>(record, e);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureRecord>> records_;
  std::optional<RecordingError> mic_error_, system_error_;
  std::optional<std::string> device_name_;
  int device_reads_ = 0;
};

class FakeFreeSpace : public tervanholt::platform::FreeSpaceQuery {
 public:
  std::optional<std::uint64_t> available_bytes(const fs::path& folder) override {
    // Keeps the last folder asked about, so a test can check that the engine looked at the right
    // disk.
    asked = folder;
    return available;
  }
  // 100 GiB, or 107,374,182,400 bytes: plenty unless a test lowers it. An empty value plays a
  // query that failed.
  std::optional<std::uint64_t> available = std::uint64_t{100} << 30;
  fs::path asked;
};

class FakeInhibitor : public tervanholt::platform::SleepInhibitor {
 public:
  // Raises the count while it lives and lowers it when destroyed, so held is back at 0 once every
  // inhibitor has been released. It refers to the fake's own counter, so the fake must outlive it.
  struct Held : tervanholt::platform::HeldSleepInhibitor {
    explicit Held(std::atomic<int>& count) : count(count) { ++count; }
    ~Held() override { --count; }
    std::atomic<int>& count;
  };
  std::expected<std::unique_ptr<tervanholt::platform::HeldSleepInhibitor>, std::string> acquire(
      std::string_view, std::string_view) override {
    // Attempts are counted before the failure check, so acquired includes refused ones while held
    // does not.
    ++acquired;
    if (fail) return std::unexpected(std::string("no system bus: test"));
    return std::make_unique<Held>(held);
  }
  std::atomic<int> held{0};
  std::atomic<int> acquired{0};
  bool fail = false;
};

class FakeOsRelease : public tervanholt::platform::OsReleaseSource {
 public:
  std::optional<std::string> read() override { return text; }
  std::optional<std::string> text = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
};

// A private folder; with `tmpfs_options` it is a tmpfs mounted for the test.
class TempDir {
 public:
  // The process id keeps parallel test programs apart and the counter keeps folders within one
  // program apart: the second folder of process 4242 ends in "4242-1". A mount that fails leaves
  // an ordinary folder and mounted() false, which callers check before they rely on a size limit.
  explicit TempDir(const std::string& tmpfs_options = {}) {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("th-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
    if (!tmpfs_options.empty()) {
      mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, tmpfs_options.c_str()) == 0;
    }
  }
  ~TempDir() {
    // Unmounting comes first because a mount point cannot be removed. The detaching form works
    // even while a file on it is still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// Names of the files in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Matches only at the start of the name and keeps the sorted order of names_in.
inline std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& n : names_in(dir))
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

using tervanholt::test_support::eventually;

struct Rig {
  // Without an argument the recordings go into the rig's own folder. Passing the folder of another
  // rig plays a second copy of the program on the same recordings.
  explicit Rig(fs::path storage = {}) {
    if (storage.empty()) storage = dir.path() / "recordings";
    EngineDeps deps{clock, captures, free_space, inhibitor, os_release, storage};
    // Throws the error that std::jthread gives when the system has no thread to spare. Each
    // failure uses up one count: with 2 set, two starts fail and the third works. The lambda holds
    // the shared counter and not the rig, so the test can raise it later.
    deps.start_thread = [failures = thread_failures](std::function<void(std::stop_token)> body) {
      if (failures->load() > 0) {
        --*failures;
        throw std::system_error(EAGAIN, std::generic_category(), "test");
      }
      return std::jthread(std::move(body));
    };
    cell = EngineCell::create(std::move(deps));
    // The error queue is shared by the whole process, so messages from an earlier test must go. A
    // second rig made in mid-test empties it as well.
    CAPTURE_ERRORS().clear();
  }
  ~Rig() {
    // Let any restart thread finish before the fakes go.
    eventually([&] { return cell.use_count() == 1; });
    std::unique_lock settle(cell->lock());  // orders its writes before teardown
  }

  RecordingEngine& engine() { return cell->engine(); }
  EngineCore& core() { return *engine().core(); }
  fs::path folder() { return engine().storage_dir(); }

  // One drain pass in virtual time: the drain thread must be asleep first so
  // that its deadline was taken before the clock moves.
  void pass(std::chrono::milliseconds d = 20ms) {
    ASSERT_TRUE(clock->await_waiters(1));
    // Read before the clock moves, so that the pass set off by the move cannot be missed.
    const auto before = core().drain_passes.load();
    clock->advance(d);
    // Waiting for the sleep as well as the count leaves the thread ready for the next call. A
    // large step is one move of the clock: 10 s is a single advance, not 500 steps of 20 ms.
    ASSERT_TRUE(eventually([&] { return core().drain_passes.load() > before && clock->waiters() >= 1; }));
  }
  void passes(int n) {
    // Each step is 20 ms, so 50 passes make one virtual second.
    for (int i = 0; i < n; ++i) pass();
  }

  std::vector<std::string> chunks() {
    // Without a session the prefix becomes "chunk_none_". The underscore after the id keeps
    // session "a1" from also matching the chunks of "a12".
    auto id = core().state.session_id.value_or("none");
    return names_starting(folder(), "chunk_" + id + "_");
  }

  // Declared first and so destroyed last: the folder is removed only after the cell and the fakes
  // have been let go.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeCaptures> captures = std::make_shared<FakeCaptures>();
  std::shared_ptr<FakeFreeSpace> free_space = std::make_shared<FakeFreeSpace>();
  std::shared_ptr<FakeInhibitor> inhibitor = std::make_shared<FakeInhibitor>();
  std::shared_ptr<FakeOsRelease> os_release = std::make_shared<FakeOsRelease>();
  // How many drain-thread starts fail from now on.
  std::shared_ptr<std::atomic<int>> thread_failures = std::make_shared<std::atomic<int>>(0);
  // Declared last so that it is released first, while the fakes and the folder still exist.
  std::shared_ptr<EngineCell> cell;
};

// n stereo frames of a constant.
inline std::vector<float> frames(std::size_t n, float value = 0.1f) { return std::vector<float>(2 * n, value); }

}  // namespace engine_test
