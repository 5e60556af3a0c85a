// Re-encoding a long take from its recovery chunks: writes 1 hour (then 4
// hours) of 48 kHz stereo chunks of 10 s, then times encode_chunks + finalize +
// writing the recording in a fresh process and reads that process's peak RSS.
// The floor is a bare opus_encode_float loop over the same 16 kHz samples; sox
// piped into opusenc over the same raw data is printed for reference.
//
// Run: bash scripts/bench recovery            (1 h and 4 h; about 6 GB of disk)
//      bash scripts/bench recovery 1          (1 h only)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opus/opus.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/conversions.h"
#include "audio/recording_file.h"
#include "audio/recovery.h"

// Builds one minute of signal, derives a take of any length from it and compares three ways of
// turning that take into Opus. For each length, run_hours first writes the chunk files, then
// starts this same program with --encode, which reports its time and size on stdout while the
// kernel reports its peak memory. The child and the sox pipeline both read the files, so the
// folder stays until both are done. The bare loop reads no files: it computes the same samples
// again from the base signal and the chunk index. main prints the figures of all lengths on one
// last line.
extern char** environ;

namespace {

using namespace tervanholt;
using Clock = std::chrono::steady_clock;
constexpr std::size_t RATE = 48'000;
// A chunk is 480,000 stereo frames, or 960,000 floats.
constexpr std::size_t CHUNK_SECONDS = 10;
constexpr std::size_t BASE_SECONDS = 60;
// The writer and both listings must use the same session name, or the listings would not be of the
// chunks just written.
constexpr const char* SESSION = "bench";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One minute of a speech-like 48 kHz stereo signal; the take cycles through it
// with a gain that changes per chunk.
std::vector<float> speech_like_base() {
  // The fixed seed gives the same signal, and so the same work, in every run.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::size_t frames = BASE_SECONDS * RATE;
  std::vector<float> out(frames * 2);
  double phase = 0.0;
  std::size_t i = 0;
  while (i < frames) {
    // A syllable lasts 0.12 to 0.32 s, which is 5,760 to 15,360 frames, and a pause 0.03 to 0.18
    // s. Both loops below advance the same i and stop at the end of the buffer, so the last
    // syllable or pause may be cut short.
    const auto syllable = static_cast<std::size_t>((0.12 + 0.2 * uniform(rng)) * RATE);
    const auto pause = static_cast<std::size_t>((0.03 + 0.15 * uniform(rng)) * RATE);
    const double f0 = 100.0 + 120.0 * uniform(rng);
    const double glide = (uniform(rng) - 0.5) * 60.0;
    for (std::size_t k = 0; k < syllable && i < frames; ++k, ++i) {
      const double u = static_cast<double>(k) / static_cast<double>(syllable);
      const double f = f0 + glide * u;
      // The phase is summed step by step because the pitch glides: computing it from the time and
      // the current pitch would make the wave jump.
      phase += 2.0 * M_PI * f / RATE;
      double v = 0.0;
      // Eight harmonics, weaker with their number and with their distance from 700 Hz: one at 700
      // Hz keeps its full 1/h weight, one at 1,100 Hz gets half of that.
      for (int h = 1; h <= 8; ++h) v += std::sin(phase * h) / (h * (1.0 + std::abs(h * f - 700.0) / 400.0));
      // The half sine over the syllable starts at zero and returns close to it, so syllables begin
      // and end without a click.
      const float s = static_cast<float>(0.25 * std::sin(M_PI * u) * v);
      out[2 * i] = s + 0.004f * noise(rng);
      // The right channel is quieter and has noise of its own, so the two channels differ when
      // they are mixed down.
      out[2 * i + 1] = 0.8f * s + 0.004f * noise(rng);
    }
    for (std::size_t k = 0; k < pause && i < frames; ++k, ++i) {
      out[2 * i] = 0.003f * noise(rng);
      out[2 * i + 1] = 0.003f * noise(rng);
    }
  }
  return out;
}

// Depends only on the base signal and the index, so the writer and the bare loop get identical
// samples without a whole take in memory. The base holds six chunks, so index 6 starts at its
// beginning again.
std::vector<float> chunk_samples(const std::vector<float>& base, std::size_t index) {
  const std::size_t per_chunk = CHUNK_SECONDS * RATE * 2;
  const std::size_t start = (index * per_chunk) % base.size();
  std::vector<float> out(per_chunk);
  // The gain runs through 11 steps from 0.7 to 1.0: index 0 gives 0.7, index 1 gives 0.91. With
  // six positions in the base, a chunk is repeated exactly only after 66 chunks.
  const float gain = 0.7f + 0.3f * static_cast<float>((index * 7) % 11) / 10.0f;
  std::size_t from = start;
  for (std::size_t k = 0; k < per_chunk;) {
    // Copies up to the end of the base, then goes on from its start, in case a chunk does not fit
    // before the end.
    const std::size_t run = std::min(per_chunk - k, base.size() - from);
    for (std::size_t j = 0; j < run; ++j) out[k + j] = gain * base[from + j];
    k += run;
    from = 0;
  }
  return out;
}

// The child: encodes the session's chunks into a recording, as a stop does.
int encode_mode(const std::filesystem::path& folder) {
  // Starts inside the child, so the time to start the process is not counted.
  const auto t = Clock::now();
  auto chunks = audio::list_session_chunks(folder, SESSION);
  if (!chunks) return 2;
  audio::OggOpusEncoder encoder(16'000, 1);
  auto counts = audio::encode_chunks(*chunks, {}, encoder);
  // A chunk that could not be read would shorten the work and flatter the time, so it fails the
  // run. Each failing step has its own exit code.
  if (!counts || counts->unreadable != 0) return 3;
  auto bytes = encoder.finalize();
  if (!bytes) return 4;
  if (!audio::write_new_recording(folder, "recording_", 0, *bytes)) return 5;
  // run_encode_child parses this line, so the order and format of the two values must match its
  // sscanf.
  std::printf("%.6f %zu\n", seconds_since(t), bytes->size());
  return 0;
}

// The negative values stay when the child fails, so a failed run shows up as -1 in the printed
// figures.
struct ChildResult {
  double wall_s = -1;
  double rss_mib = -1;
  std::size_t bytes = 0;
};

ChildResult run_encode_child(const std::filesystem::path& folder) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe. The parent must close its own write end before it reads,
  // or the end of file would never come.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe", mode = "--encode", dir = folder.string();
  char* argv[] = {self.data(), mode.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  // Reads to the end before waiting, so the child cannot block on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildResult r;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "encode child failed: status {}\n", status);
    return r;
  }
  std::sscanf(text.c_str(), "%lf %zu", &r.wall_s, &r.bytes);
  r.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  return r;
}

// Bare libopus over the same 16 kHz samples; only the encoder calls are timed.
double time_bare(const std::vector<float>& base, std::size_t chunk_count) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(16'000, 1, OPUS_APPLICATION_VOIP, &error);
  if (!enc || error != OPUS_OK || opus_encoder_ctl(enc, OPUS_SET_BITRATE(24'000)) < 0) std::abort();
  std::vector<unsigned char> packet(4000);
  // One carry is passed along for all chunks, since they are pieces of one continuous signal.
  audio::DownmixCarry carry;
  std::vector<float> mono, pending;
  double total = 0;
  for (std::size_t c = 0; c < chunk_count; ++c) {
    mono.clear();
    audio::downmix_to_16k_mono(carry, chunk_samples(base, c), mono);
    pending.insert(pending.end(), mono.begin(), mono.end());
    const auto t = Clock::now();
    std::size_t at = 0;
    // Encodes whole 20 ms frames only. If 159,990 samples were pending, 499 frames would use
    // 159,680 and the other 310 would stay in pending to come before the next chunk's samples.
    // What is left after the last chunk is not encoded.
    for (; at + 320 <= pending.size(); at += 320) {
      if (opus_encode_float(enc, pending.data() + at, 320, packet.data(), 4000) < 0) std::abort();
    }
    total += seconds_since(t);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
  opus_encoder_destroy(enc);
  return total;
}

double time_sox_opusenc(const std::filesystem::path& folder) {
  auto chunks = audio::list_session_chunks(folder, SESSION);
  if (!chunks) return -1;
  const auto list = folder / "list.txt";
  {
    // The scope closes the list before the command reads it.
    std::ofstream out(list);
    for (const auto& p : *chunks) out << p.string() << '\n';
  }
  // xargs splits on newlines only, so paths with spaces work, and it keeps the order if it needs
  // more than one cat. Raw data has no header, so the sox options must state the chunks' layout:
  // 48 kHz, stereo, 32-bit little-endian floats.
  const std::string command = fmt::format(
      "xargs -d '\\n' -a '{}' cat | sox -t raw -r 48000 -e floating-point -b 32 -c 2 -L - "
      "-t raw -r 16000 -e signed-integer -b 16 -c 1 - | "
      "opusenc --quiet --raw --raw-bits 16 --raw-rate 16000 --raw-chan 1 --bitrate 24 --framesize 20 - '{}'",
      list.string(), (folder / "by_hand.opus").string());
  const auto t = Clock::now();
  const int status = std::system(command.c_str());
  const double wall = seconds_since(t);
  return status == 0 ? wall : -1;
}

struct Figures {
  ChildResult ours;
  double bare = 0;
  double by_hand = 0;
};

Figures run_hours(const std::vector<float>& base, std::size_t hours) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("th_bench_recovery_{}", ::getpid());
  // A folder left by an earlier process with the same id would add its chunks to the session.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // 360 chunks for one hour, 1,440 for four.
  const std::size_t chunk_count = hours * 3600 / CHUNK_SECONDS;

  const auto t = Clock::now();
  audio::ChunkWriter writer(folder, base::system_clock());
  for (std::size_t c = 0; c < chunk_count; ++c) {
    const auto samples = chunk_samples(base, c);
    // write_chunk takes the writer's lock as an argument; it is taken anew for each chunk and
    // released at the end of each turn.
    auto guard = writer.lock();
    if (!writer.write_chunk(guard, SESSION, samples)) std::abort();
  }
  fmt::print("{} h: wrote {} chunks in {:.1f} s\n", hours, chunk_count, seconds_since(t));
  std::fflush(stdout);

  Figures f;
  f.ours = run_encode_child(folder);
  f.bare = time_bare(base, chunk_count);
  f.by_hand = time_sox_opusenc(folder);
  fmt::print("{} h: encode_chunks+finalize+write {:.2f} s, peak RSS {:.1f} MiB, {} bytes; bare libopus {:.2f} s; "
             "sox | opusenc {:.2f} s\n",
             hours, f.ours.wall_s, f.ours.rss_mib, f.ours.bytes, f.bare, f.by_hand);
  std::fflush(stdout);
  std::filesystem::remove_all(folder);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the base signal is made, so that its 5,760,000 floats are not allocated in the
  // child whose memory is measured.
  if (argc == 3 && std::string(argv[1]) == "--encode") return encode_mode(argv[2]);
  const bool only_one = argc == 2 && std::string(argv[1]) == "1";
  const auto base = speech_like_base();
  const Figures one = run_hours(base, 1);
  Figures four;
  if (!only_one) four = run_hours(base, 4);
  // vs_bare is the child's time over the bare loop's: 3.3 s against 3.0 s gives 1.100. A by_hand
  // of -1.00 means that the pipeline failed.
  std::string line = fmt::format("wall_1h_s={:.2f} rss_1h_mib={:.1f} vs_bare_1h={:.3f} by_hand_1h_s={:.2f}",
                                 one.ours.wall_s, one.ours.rss_mib, one.ours.wall_s / one.bare, one.by_hand);
  if (!only_one) {
    line += fmt::format(" wall_4h_s={:.2f} rss_4h_mib={:.1f} vs_bare_4h={:.3f} by_hand_4h_s={:.2f}", four.ours.wall_s,
                        four.ours.rss_mib, four.ours.wall_s / four.bare, four.by_hand);
  }
  fmt::print("{}\n", line);
  return 0;
}
