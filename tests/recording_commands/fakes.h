/*
 * FakeCaptures hands each capture to its caller and keeps a shared record of it, so a test can
 * still push samples into the sink that came with the request. FakeCapture does no audio work: it
 * only switches the record's running flag, and deliver skips records whose flag is off. The
 * remaining classes give fixed answers about disk space, sleep inhibition and the OS release, and
 * names_starting lets a test check which files a folder holds.
 */
#pragma once
// Scripted captures and platform stand-ins for driving the recording commands
// through the dispatcher without a sound server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "support/eventually.h"
#include "audio/engine_cell.h"

namespace recording_commands_test {

using namespace tervanholt::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One capture the engine made; the test delivers through its sink while it runs.
struct CaptureRecord {
  bool microphone = true;
  SampleSink sink;
  // Atomic because deliver reads it without holding the factory's mutex, possibly while another
  // thread starts or stops the capture.
  std::atomic<bool> running{false};
};

class FakeCapture : public AudioCapture {
 public:
  explicit FakeCapture(std::shared_ptr<CaptureRecord> record) : record_(std::move(record)) {}
  // The factory's list keeps the record alive after the capture is gone, so a capture destroyed
  // without stop must clear the flag here or deliver would go on calling its sink.
  ~FakeCapture() override { record_->running = false; }
  std::expected<void, RecordingError> start() override {
    record_->running = true;
    return {};
  }
  std::expected<void, RecordingError> stop() override {
    record_->running = false;
    return {};
  }

 private:
  std::shared_ptr<CaptureRecord> record_;
};

class FakeCaptures : public CaptureFactory {
 public:
  // The outage sink is dropped, so these captures never report an outage.
  std::unique_ptr<AudioCapture> microphone(SampleSink sink, OutageSink) override { return make(true, std::move(sink)); }
  std::unique_ptr<AudioCapture> system(SampleSink sink, OutageSink) override { return make(false, std::move(sink)); }
  PermissionStatus microphone_permission() override { return microphone_status; }
  PermissionStatus request_microphone_permission() override {
    ++requests;
    return microphone_status;
  }
  bool system_audio_available() override { return bridge_available; }
  int system_audio_permission_code() override { return bridge_code; }
  bool request_system_audio_permission() override {
    ++requests;
    return bridge_code == 2;
  }
  std::optional<std::string> default_input_device_name() override { return "Test microphone"; }
  std::optional<std::string> sound_server_unreachable() override {
    std::lock_guard lock(mutex_);
    return unreachable_;
  }
  void set_unreachable(std::optional<std::string> why) {
    std::lock_guard lock(mutex_);
    unreachable_ = std::move(why);
  }

  // Delivers stereo samples through every running capture of that kind.
  void deliver(bool microphone, const std::vector<float>& samples) {
    // The list is copied under the lock and the sinks run after its release, so a sink that calls
    // back into the factory cannot deadlock on the mutex.
    std::vector<std::shared_ptr<CaptureRecord>> records;
    {
      std::lock_guard lock(mutex_);
      records = records_;
    }
    for (auto& r : records)
      if (r->microphone == microphone && r->running) r->sink(samples);
  }

  // These three plain fields have no lock, unlike unreachable_, so set them before another thread
  // uses the factory.
  PermissionStatus microphone_status = PermissionStatus::Granted;
  bool bridge_available = true;
  int bridge_code = 2;
  // Counts microphone and system audio requests together.
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<AudioCapture> make(bool microphone, SampleSink sink) {
    auto record = std::make_shared<CaptureRecord>();
    record->microphone = microphone;
    record->sink = std::move(sink);
    std::lock_guard lock(mutex_);
    // Records are never removed; those of earlier captures stay listed with running false.
    records_.push_back(record);
    return std::make_unique<FakeCapture>(record);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureRecord>> records_;
  std::optional<std::string> unreachable_;
};

class PlentyOfSpace : public tervanholt::platform::FreeSpaceQuery {
 public:
  // 100 * 2^30 bytes is 107,374,182,400, too large for a 32-bit int, hence the 64-bit operand
  // before the shift.
  std::optional<std::uint64_t> available_bytes(const fs::path&) override { return std::uint64_t{100} << 30; }
};

class NoInhibitor : public tervanholt::platform::SleepInhibitor {
 public:
  std::expected<std::unique_ptr<tervanholt::platform::HeldSleepInhibitor>, std::string> acquire(
      std::string_view, std::string_view) override {
    return std::unexpected(std::string("no system bus in this test"));
  }
};

class FixedOsRelease : public tervanholt::platform::OsReleaseSource {
 public:
  std::optional<std::string> read() override { return std::string("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"); }
};

using tervanholt::test_support::eventually;

// Sorted names of the entries of a folder that start with a prefix.
inline std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload, a folder that does not exist yet gives an empty list instead of
  // an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    // Searching back from position 0 can match only at the start: "chunk_" finds "chunk_1" but not
    // "old_chunk_1".
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace recording_commands_test
