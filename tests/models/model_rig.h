#pragma once
// Two tiny stand-in models with their real digests, served by a loopback
// RangeServer, a models folder of their own, a scripted free-space answer and
// a virtual clock: everything one download works with.
#include <sodium.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/free_space.h"
#include "range_server.h"
#include "support/process.h"
#include "transcribe/model_download.h"
#include "transcribe/models.h"

namespace tervanholt::test {

namespace fs = std::filesystem;

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Deterministic bytes that differ from seed to seed.
inline std::string model_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

class ScriptedFreeSpace : public platform::FreeSpaceQuery {
 public:
  std::optional<std::uint64_t> available_bytes(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(folder);
    return available_;
  }
  void set(std::optional<std::uint64_t> available) {
    std::lock_guard lock(mutex_);
    available_ = available;
  }
  std::vector<fs::path> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> available_ = std::uint64_t{1} << 40;
  std::vector<fs::path> asked_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ModelRig {
 public:
  static constexpr std::size_t SEG_BYTES = 3000;
  static constexpr std::size_t EMB_BYTES = 5000;

  explicit ModelRig(std::optional<TlsFiles> tls = std::nullopt)
      : server(tls), seg(model_bytes(SEG_BYTES, 1)), emb(model_bytes(EMB_BYTES, 2)) {
    table = {
        {"pyannote-segmentation-3.0", "pyannote-segmentation-3.0.onnx", server.url("/seg.onnx"), sha256_hex(seg),
         "Speech segmentation", SEG_BYTES},
        {"nemo-titanet-small", "nemo-titanet-small.onnx", server.url("/emb.onnx"), sha256_hex(emb),
         "Voice fingerprints", EMB_BYTES},
    };
    server.route("/seg.onnx", {seg});
    server.route("/emb.onnx", {emb});
    if (tls) http.ca_file = tls->certificate;
  }

  fs::path private_mode() const { return fs::path(home.path()) / "private-mode"; }
  fs::path models() const { return transcribe::models_dir(private_mode()); }
  fs::path final_file(std::size_t row) const { return transcribe::final_path(models(), table[row]); }
  fs::path partial_file(std::size_t row) const { return transcribe::partial_path(models(), table[row]); }
  const std::string& content(std::size_t row) const { return row == 0 ? seg : emb; }

  void put_final(std::size_t row, const std::string& content) {
    fs::create_directories(models());
    write_file(final_file(row), content);
  }
  void put_partial(std::size_t row, const std::string& content) {
    fs::create_directories(models());
    write_file(partial_file(row), content);
  }
  void serve(std::size_t row, Route route) {
    if (route.body.empty()) route.body = content(row);
    server.route(row == 0 ? "/seg.onnx" : "/emb.onnx", std::move(route));
  }

  transcribe::DownloadSetup setup() const { return {models(), table, free_space, clock, http}; }

  std::expected<void, transcribe::TranscribeError> download() {
    return transcribe::download_models(setup(), [this](const transcribe::ModelDownloadProgress& p) {
      std::lock_guard lock(progress_mutex);
      progress.push_back(p);
    });
  }
  std::vector<transcribe::ModelDownloadProgress> progress_seen() {
    std::lock_guard lock(progress_mutex);
    return progress;
  }

  test_support::TempHome home;
  RangeServer server;
  std::string seg, emb;
  std::vector<transcribe::SpeakerModel> table;
  std::shared_ptr<ScriptedFreeSpace> free_space = std::make_shared<ScriptedFreeSpace>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  transcribe::HttpOptions http;
  std::mutex progress_mutex;
  std::vector<transcribe::ModelDownloadProgress> progress;
};

// The rig's download on a thread of its own, for tests that work the server,
// the clock or the cancel while it runs. The rig must outlive it. Destroyed
// before the download ended (an assertion gave up early), it ends every stall
// of the rig's server first, so the join does not wait out the server's own
// 30 s bound on a stall.
class BackgroundDownload {
 public:
  explicit BackgroundDownload(ModelRig& rig)
      : rig_(rig), thread_([this] {
          result_ = rig_.download();
          finished_ = true;
        }) {}
  ~BackgroundDownload() {
    if (!thread_.joinable()) return;
    rig_.server.release();
    thread_.join();
  }
  BackgroundDownload(const BackgroundDownload&) = delete;
  BackgroundDownload& operator=(const BackgroundDownload&) = delete;

  bool finished() const { return finished_.load(); }

  // Waits for the download to end and gives what it returned.
  const std::expected<void, transcribe::TranscribeError>& result() {
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  ModelRig& rig_;
  std::optional<std::expected<void, transcribe::TranscribeError>> result_;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: starts once everything it touches exists
};

}  // namespace tervanholt::test
