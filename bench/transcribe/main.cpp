// Transcribes 10 minutes of real speech (Debian's PocketSphinx test
// recordings, concatenated with pauses) through the speech bridge, and
// diarizes the same samples with the tiny test models. The last line:
//   speech_rtf=… diarize_rtf=… rss_mib=…
// (processing time over audio time; the process's peak resident memory).
//
// Run: bash scripts/bench transcribe
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridges/speech_transcribe/th_speech.h"
#include "bridges/speech_transcribe/wav_source.h"
#include "transcribe/diarize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tervanholt::speech_bridge::WavSource;

constexpr std::size_t RATE = 16'000;
constexpr std::size_t SECONDS = 600;
constexpr std::size_t PAUSE = RATE;  // one second between recordings

fs::path testdata(const std::string& name) { return fs::path(TERVANHOLT_SPEECH_TESTDATA) / name; }

std::vector<std::int16_t> read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return samples;
}

std::vector<std::int16_t> read_wav(const fs::path& path) {
  auto source = WavSource::open(path.c_str());
  if (!source) {
    fmt::print(stderr, "{}: {}\n", path.string(), source.error());
    std::exit(1);
  }
  std::vector<std::int16_t> samples(source->frames());
  std::size_t done = 0;
  while (done < samples.size()) {
    auto got = source->read(std::span<std::int16_t>(samples).subspan(done));
    if (!got || *got == 0) break;
    done += *got;
  }
  samples.resize(done);
  return samples;
}

// The Debian recordings, in turn, each followed by a pause, until 10 minutes.
std::vector<std::int16_t> ten_minutes_of_speech() {
  std::vector<std::vector<std::int16_t>> clips{read_raw(testdata("goforward.raw")), read_raw(testdata("numbers.raw")),
                                               read_raw(testdata("something.raw"))};
  for (const char* folder : {"librivox", "cards"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(testdata(folder)))
      if (entry.path().extension() == ".wav") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) clips.push_back(read_wav(file));
  }
  std::vector<std::int16_t> out;
  out.reserve(SECONDS * RATE);
  while (out.size() < SECONDS * RATE) {
    for (const auto& clip : clips) {
      out.insert(out.end(), clip.begin(), clip.end());
      out.insert(out.end(), PAUSE, 0);
    }
  }
  out.resize(SECONDS * RATE);
  return out;
}

void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples) {
  std::string header = "RIFF";
  const auto put = [&header](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  put(36 + data_bytes, 4);
  header += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(RATE, 4);
  put(RATE * 2, 4);
  put(2, 2);
  put(16, 2);
  header += "data";
  put(data_bytes, 4);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data_bytes));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const std::vector<std::int16_t> speech = ten_minutes_of_speech();
  const fs::path wav = fs::temp_directory_path() / fmt::format("th_bench_transcribe_{}.wav", ::getpid());
  write_wav(wav, speech);

  auto start = Clock::now();
  char* answer = th_speech_transcribe(wav.c_str(), "en-US", nullptr, nullptr);
  const double speech_seconds = seconds_since(start);
  fs::remove(wav);
  if (!answer) return 1;
  const auto parsed = nlohmann::json::parse(answer);
  th_speech_free(answer);
  if (parsed.contains("error")) {
    fmt::print(stderr, "transcription failed: {}\n", parsed.dump());
    return 1;
  }
  std::size_t words = 0;
  for (const auto& segment : parsed["segments"]) words += segment["words"].size();
  fmt::print("speech: {:.1f} s for {} s of audio, {} segments, {} words\n", speech_seconds, SECONDS,
             parsed["segments"].size(), words);

  std::vector<float> samples(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) samples[i] = static_cast<float>(speech[i]) / 32768.0f;
  const fs::path fixtures = TERVANHOLT_BENCH_FIXTURES;
  start = Clock::now();
  auto turns = tervanholt::transcribe::diarize(samples, fixtures / "segmentation.onnx", fixtures / "embedding.onnx", 2);
  const double diarize_seconds = seconds_since(start);
  if (!turns) {
    fmt::print(stderr, "diarization failed: {}\n", turns.error().message());
    return 1;
  }
  fmt::print("diarize: {:.2f} s, {} turns\n", diarize_seconds, turns->size());

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("speech_rtf={:.3f} diarize_rtf={:.4f} rss_mib={:.0f}\n", speech_seconds / SECONDS,
             diarize_seconds / SECONDS, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
