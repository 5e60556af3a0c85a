// Decodes a 1-hour recording made by OggOpusEncoder (16 kHz mono speech-like
// signal) and writes its WAV, as the transcription worker does, and for
// comparison decodes the same file with `opusdec --rate 16000`. Each side runs
// in a process of its own (this program with --decode FILE WAV for ours), so
// that wall time and peak memory are those of the one job. The recording is
// made by a child as well (--make FILE): a spawned process's peak memory counts
// its parent's peak at the time of the spawn, which must stay small.
//
// Run: bash scripts/bench decode
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/opus_encoder.h"
#include "base/fd.h"
#include "bench/support/speech_like.h"
#include "transcribe/decode.h"
#include "transcribe/wav_writer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t RATE = 16'000;
constexpr std::size_t SECONDS = 3'600;
constexpr int RUNS = 3;

// The child's side: the whole file into memory, decoded, written as WAV.
int decode_job(const char* file, const char* wav) {
  auto opened = tervanholt::base::open_regular_file(file);
  if (!opened) return 3;
  std::vector<std::uint8_t> bytes(opened->size);
  if (tervanholt::base::read_full(opened->fd.get(), bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    return 3;
  }
  const auto samples = tervanholt::transcribe::decode_ogg_opus(bytes);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().message().c_str());
    return 4;
  }
  if (!tervanholt::transcribe::write_wav(wav, *samples)) return 5;
  return 0;
}

struct Run {
  double seconds = -1;
  double rss_mib = 0;
};

// Runs argv to its end: its wall time and peak resident memory; seconds -1 on failure.
Run run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0};
}

int make_recording(const char* path) {
  const auto samples = tervanholt::bench::speech_like(SECONDS * RATE);
  tervanholt::audio::OggOpusEncoder encoder(RATE, 1);
  encoder.reserve_for(samples.size());
  if (!encoder.encode(samples)) return 3;
  const auto bytes = encoder.finalize();
  if (!bytes) return 3;
  tervanholt::base::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || tervanholt::base::write_all(fd.get(), bytes->data(), bytes->size()) != 0) return 5;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--decode") return decode_job(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--make") return make_recording(argv[2]);

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("th_bench_decode_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto recording = (dir / "meeting.opus").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (run({self, "--make", recording}).seconds < 0) {
    std::fprintf(stderr, "making the recording failed\n");
    return 1;
  }
  const auto file_bytes = std::filesystem::file_size(recording);
  const std::vector<std::string> ours = {self, "--decode", recording, (dir / "ours.wav").string()};
  const std::vector<std::string> theirs = {"opusdec", "--quiet", "--rate", "16000", recording,
                                           (dir / "opusdec.wav").string()};

  // Alternated, best of each, so that load from other processes hits both alike.
  Run best_ours{1e9, 0}, best_theirs{1e9, 0};
  for (int round = 0; round < RUNS; ++round) {
    const Run a = run(ours);
    const Run b = run(theirs);
    if (a.seconds < 0) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    if (a.seconds < best_ours.seconds) best_ours.seconds = a.seconds;
    best_ours.rss_mib = std::max(best_ours.rss_mib, a.rss_mib);
    if (b.seconds >= 0 && b.seconds < best_theirs.seconds) best_theirs = b;
  }
  const bool have_opusdec = best_theirs.seconds < 1e9;
  const double wav_bytes = static_cast<double>(std::filesystem::file_size(dir / "ours.wav"));
  std::filesystem::remove_all(dir);

  const double samples_mib = (wav_bytes - 44) / 2 * sizeof(float) / (1024.0 * 1024.0);
  fmt::print("input: {} s of 16 kHz mono speech-like signal, {} bytes of Ogg/Opus; best of {} runs\n", SECONDS,
             file_bytes, RUNS);
  fmt::print("ours (read, decode_ogg_opus, write_wav): {:.2f} s, peak {:.1f} MiB (samples {:.1f} MiB + 16 = {:.1f})\n",
             best_ours.seconds, best_ours.rss_mib, samples_mib, samples_mib + 16);
  if (have_opusdec) {
    fmt::print("opusdec --rate 16000: {:.2f} s, peak {:.1f} MiB\n", best_theirs.seconds, best_theirs.rss_mib);
  }
  fmt::print("rtf={:.1f} vs_opusdec={:.3f} rss_mib={:.1f}\n", static_cast<double>(SECONDS) / best_ours.seconds,
             have_opusdec ? best_ours.seconds / best_theirs.seconds : 0.0, best_ours.rss_mib);
  return 0;
}
