// Stopping a one-hour session: 360 recovery chunks of 10 s (48 kHz stereo
// floats) are turned into the recording by RecordingEngine::stop, against
// encode_chunks alone over the same files (the floor: stop adds only the tail
// chunk, the session file and writing the result). Each run is a child
// process so its peak RSS is its own; three alternating rounds, best time of
// each. Last line: wall_s, rss_mib, bare_s, bare_rss_mib, vs_bare.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/engine.h"
#include "audio/opus_encoder.h"
#include "audio/recovery_chunks.h"
#include "base/clock.h"

namespace fs = std::filesystem;
using namespace tervanholt;
using namespace tervanholt::audio;

namespace {

constexpr int kChunks = 360;
constexpr std::size_t kChunkFloats = 48'000 * 2 * 10;
const std::string kSeedId = "00000000-0000-4000-8000-000000000000";

struct NoCaptures : CaptureFactory {
  std::unique_ptr<AudioCapture> microphone(SampleSink) override { return nullptr; }
  std::unique_ptr<AudioCapture> system(SampleSink) override { return nullptr; }
  PermissionStatus microphone_permission() override { return PermissionStatus::Granted; }
  PermissionStatus request_microphone_permission() override { return PermissionStatus::Granted; }
  bool system_audio_available() override { return false; }
  int system_audio_permission_code() override { return 0; }
  bool request_system_audio_permission() override { return false; }
  std::optional<std::string> default_input_device_name() override { return std::nullopt; }
};
struct PlentyOfSpace : platform::FreeSpaceQuery {
  std::optional<std::uint64_t> available_bytes(const fs::path&) override { return std::uint64_t{1} << 40; }
};
struct NoInhibitor : platform::SleepInhibitor {
  std::expected<std::unique_ptr<platform::HeldSleepInhibitor>, std::string> acquire(std::string_view,
                                                                                    std::string_view) override {
    return std::unexpected(std::string("benchmark"));
  }
};

// Speech-like test signal: a few harmonics with a slow envelope.
void write_chunks(const fs::path& folder) {
  std::vector<float> buf(kChunkFloats);
  std::size_t t = 0;
  for (int c = 0; c < kChunks; ++c) {
    for (std::size_t i = 0; i < kChunkFloats; i += 2, ++t) {
      const double s = static_cast<double>(t) / 48'000.0;
      const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * s);
      const float v = static_cast<float>(0.2 * env *
                                         (std::sin(2 * M_PI * 180 * s) + 0.5 * std::sin(2 * M_PI * 360 * s) +
                                          0.25 * std::sin(2 * M_PI * 1100 * s)));
      buf[i] = v;
      buf[i + 1] = v;
    }
    std::ofstream out(folder / ("chunk_" + kSeedId + "_" + std::to_string(1'000'000 + c) + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * sizeof(float)));
  }
}

// Runs `body` in a child; answers its wall seconds (written by the child) and peak RSS in MiB.
template <class Body>
std::pair<double, double> in_child(Body body) {
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const double s = body();
    (void)!::write(p[1], &s, sizeof s);
    ::_exit(s < 0 ? 1 : 0);
  }
  ::close(p[1]);
  double seconds = -1;
  if (::read(p[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(p[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seconds < 0) {
    std::fprintf(stderr, "benchmark child failed\n");
    std::exit(1);
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

double bare(const fs::path& folder) {
  auto chunks = list_session_chunks(folder, kSeedId);
  if (!chunks || chunks->size() != kChunks) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  OggOpusEncoder encoder(16'000, 1);
  auto counts = encode_chunks(*chunks, {}, encoder);
  if (!counts) return -1;
  auto bytes = encoder.finalize();
  if (!bytes) return -1;
  std::ofstream(folder.parent_path() / "bare.ogg", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double stop(const fs::path& folder) {
  EngineDeps deps{base::system_clock(), std::make_shared<NoCaptures>(), std::make_shared<PlentyOfSpace>(),
                  std::make_shared<NoInhibitor>(), platform::system_os_release(), folder};
  RecordingEngine engine(std::move(deps));
  if (!engine.start({})) return -1;
  const std::string id = *engine.core()->state.session_id;
  // The live session gets the chunks as links, so the seed stays for the next run.
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("chunk_" + kSeedId + "_", 0) == 0) seeds.push_back(e.path());
  }
  for (const auto& seed : seeds) {
    fs::create_hard_link(seed, folder / ("chunk_" + id + seed.filename().string().substr(6 + kSeedId.size())));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = engine.stop();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "stop failed: %s\n", r.error().message().c_str());
    return -1;
  }
  std::fprintf(stderr, "stop wrote %s (%llu bytes)\n", r->data.c_str(),
               static_cast<unsigned long long>(r->metadata.file_size_bytes));
  fs::remove(r->data);
  return s;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("th-bench-stop-" + std::to_string(::getpid()));
  const fs::path folder = root / "recordings";
  fs::create_directories(folder);
  std::fprintf(stderr, "writing %d chunks to %s\n", kChunks, folder.c_str());
  write_chunks(folder);

  // Alternating runs; the best of each, since other load only ever slows a run down.
  double wall = 1e9, bare_s = 1e9, rss = 0, bare_rss = 0;
  for (int round = 0; round < 3; ++round) {
    auto [b, b_rss] = in_child([&] { return bare(folder); });
    auto [w, w_rss] = in_child([&] { return stop(folder); });
    std::fprintf(stderr, "round %d: bare %.2f s, stop %.2f s\n", round, b, w);
    bare_s = std::min(bare_s, b);
    wall = std::min(wall, w);
    bare_rss = std::max(bare_rss, b_rss);
    rss = std::max(rss, w_rss);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("wall_s=%.2f rss_mib=%.1f bare_s=%.2f bare_rss_mib=%.1f vs_bare=%.3f\n", wall, rss, bare_s, bare_rss,
              wall / bare_s);
  return 0;
}
