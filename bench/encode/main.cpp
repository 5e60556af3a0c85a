// Encodes 10 minutes of a speech-like 16 kHz mono signal with OggOpusEncoder,
// with a bare opus_encode_float loop at the same settings (the floor), and, for
// reference, with opusenc from a WAV file.
//
// Run: bash scripts/bench encode
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opus/opus.h>
#include <unistd.h>

#include "audio/opus_encoder.h"
#include "bench/support/speech_like.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t RATE = 16'000;
constexpr std::size_t SECONDS = 600;
constexpr int RUNS = 3;

using tervanholt::bench::speech_like;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times the whole job, from creating the encoder to the finished file, in one pass; main keeps the
// lowest of several calls. bytes_out is the size of the whole file, while time_bare counts packet
// bytes only.
double time_ours(const std::vector<float>& samples, std::size_t& bytes_out) {
  double best = 1e9;
  {
    const auto t = Clock::now();
    tervanholt::audio::OggOpusEncoder encoder(RATE, 1);
    encoder.reserve_for(samples.size());
    // Fed in pieces of about 10 s (one recovery chunk), not frame-aligned.
    std::span<const float> rest(samples);
    while (!rest.empty()) {
      // 160,001 samples are 500 frames of 320 plus one, so each further piece starts one sample
      // later within a frame. The 9,600,000 samples make 59 such pieces and a last one of 159,941.
      const auto n = std::min<std::size_t>(rest.size(), 10 * RATE + 1);
      if (!encoder.encode(rest.subspan(0, n))) std::abort();
      rest = rest.subspan(n);
    }
    auto file = encoder.finalize();
    if (!file) std::abort();
    best = std::min(best, seconds_since(t));
    bytes_out = file->size();
  }
  return best;
}

double time_bare(const std::vector<float>& samples, std::size_t& bytes_out) {
  double best = 1e9;
  std::vector<unsigned char> packet(4000);
  {
    const auto t = Clock::now();
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(RATE, 1, OPUS_APPLICATION_VOIP, &error);
    if (!enc || error != OPUS_OK || opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000)) < 0) std::abort();
    std::size_t total = 0;
    // 320 samples are 20 ms at 16 kHz. A tail shorter than a frame would be left out, but
    // 9,600,000 samples divide into exactly 30,000 frames.
    for (std::size_t at = 0; at + 320 <= samples.size(); at += 320) {
      const int n = opus_encode_float(enc, samples.data() + at, 320, packet.data(), 4000);
      if (n < 0) std::abort();
      total += static_cast<std::size_t>(n);
    }
    opus_encoder_destroy(enc);
    best = std::min(best, seconds_since(t));
    bytes_out = total;
  }
  return best;
}

// Writes the lowest byte first, as WAV requires: 16,000 is 0x3E80 and goes out in four bytes as 80
// 3E 00 00.
void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 16-bit PCM WAV of the samples; opusenc's reference time (it resamples to 48 kHz).
double time_opusenc(const std::vector<float>& samples) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("th_bench_encode_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto wav = dir / "in.wav";
  {
    // The inner scope closes the stream, so the last buffered samples are written out before
    // opusenc reads the file.
    std::ofstream out(wav, std::ios::binary);
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 header bytes minus 8 is 36, plus
    // 19,200,000 bytes of samples for the ten minutes.
    put_le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    // The format chunk is 16 bytes long: PCM, one channel, sample rate, bytes per second, bytes
    // per frame, bits per sample.
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    put_le(out, RATE, 4);
    put_le(out, RATE * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, data, 4);
    for (float s : samples) {
      // NaN becomes silence and the rest is clamped, so the scaled value fits in 16 bits: -1 gives
      // -32767, written as 0x8001.
      const float c = std::isnan(s) ? 0.0f : std::fmax(-1.0f, std::fmin(1.0f, s));
      put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(c * 32767.0f))), 2);
    }
  }
  const std::string command =
      fmt::format("opusenc --quiet --bitrate 24 --framesize 20 '{}' '{}'", wav.string(), (dir / "out.opus").string());
  double best = 1e9;
  for (int run = 0; run < RUNS; ++run) {
    const auto t = Clock::now();
    // The time includes starting the shell and opusenc. A failure, such as opusenc not being
    // installed, gives -1, and main then leaves the reference out.
    if (std::system(command.c_str()) != 0) {
      best = -1;
      break;
    }
    best = std::min(best, seconds_since(t));
  }
  std::filesystem::remove_all(dir);
  return best;
}

}  // namespace

int main() {
  const auto samples = speech_like(SECONDS * RATE);
  std::size_t ours_bytes = 0, bare_bytes = 0;
  // Alternated, best of each, so that load from other processes hits both alike.
  double bare = 1e9, ours = 1e9;
  for (int round = 0; round < RUNS; ++round) {
    bare = std::min(bare, time_bare(samples, bare_bytes));
    ours = std::min(ours, time_ours(samples, ours_bytes));
  }
  const double opusenc = time_opusenc(samples);
  const double duration = static_cast<double>(SECONDS);
  fmt::print("input: {} s of 16 kHz mono speech-like signal, best of {} runs\n", SECONDS, RUNS);
  fmt::print("OggOpusEncoder: {:.3f} s, {} bytes\n", ours, ours_bytes);
  fmt::print("bare opus_encode_float: {:.3f} s, {} bytes of packets\n", bare, bare_bytes);
  if (opusenc > 0) fmt::print("opusenc --bitrate 24 --framesize 20: {:.3f} s\n", opusenc);
  // rtf is seconds of audio per second of work: 600 s encoded in 2 s is 300. A vs_bare of 1.05
  // means 5% more time than the bare loop, and vs_opusenc is 0 when opusenc gave no time.
  fmt::print("rtf={:.1f} bare_rtf={:.1f} vs_bare={:.3f} vs_opusenc={:.2f} size_kib={}\n", duration / ours,
             duration / bare, ours / bare, opusenc > 0 ? ours / opusenc : 0.0, ours_bytes / 1024);
  return 0;
}
