// Transcribes 10 minutes of real speech (Debian's PocketSphinx test
// recordings, concatenated with pauses) through the speech bridge, and
// diarizes the same samples with the tiny test models. Then compares word
// error rates on Debian's LibriVox clips with their reference text, joined
// with 1.5 s pauses (digital silence, and ±1 LSB of dither from several
// seeds) and encoded to Ogg/Opus at 24 kbit/s by opusenc: the program's own
// path (decode, WAV, speech bridge) against pocketsphinx_continuous on
// opusdec's decoding of the same file, in three search settings. The last
// line:
//   speech_rtf=… speech_cpu_rtf=… diarize_rtf=… rss_mib=… wer_ours_worst=…
//   wer_continuous_best=… ours_never_worse=yes|no
// (processing time over audio time, by the clock and by processor time,
// which other work on the machine does not inflate; the process's peak
// resident memory; our worst word error rate over the files; the best that
// pocketsphinx_continuous reached on the file where ours was worst; whether
// ours was at most pocketsphinx_continuous's best setting on every file).
//
// Needs opusenc, opusdec (opus-tools) and pocketsphinx_continuous
// (pocketsphinx): scripts/packages-bench.txt.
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

#include "bench/support/pcm_wav.h"
#include "bridges/speech_transcribe/th_speech.h"
#include "librivox.h"
#include "tools.h"
#include "transcribe/diarize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// The Debian recordings, in turn, each followed by a pause, until 10 minutes.
std::vector<std::int16_t> ten_minutes_of_speech() {
  std::vector<std::vector<std::int16_t>> clips{read_raw(testdata("goforward.raw")), read_raw(testdata("numbers.raw")),
                                               read_raw(testdata("something.raw"))};
  for (const char* folder : {"librivox", "cards"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(testdata(folder)))
      if (entry.path().extension() == ".wav") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) clips.push_back(tervanholt::bench::read_pcm_wav(file));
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor time of the whole process (every thread), user and system.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main() {
  const std::vector<std::int16_t> speech = ten_minutes_of_speech();
  const fs::path wav = fs::temp_directory_path() / fmt::format("th_bench_transcribe_{}.wav", ::getpid());
  tervanholt::bench::write_pcm_wav(wav, speech);

  auto start = Clock::now();
  const double cpu_before = cpu_seconds();
  char* answer = th_speech_transcribe(wav.c_str(), "en-US", nullptr, nullptr);
  const double speech_seconds = seconds_since(start);
  const double speech_cpu_seconds = cpu_seconds() - cpu_before;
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
  fmt::print("speech: {:.1f} s ({:.1f} s of processor time) for {} s of audio, {} segments, {} words\n",
             speech_seconds, speech_cpu_seconds, SECONDS,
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

  // Digital silence, then dither from a few seeds: the edges of speech are
  // where a recogniser's path is fragile.
  const fs::path work = fs::temp_directory_path() / fmt::format("th_bench_wer_{}", ::getpid());
  fs::create_directories(work);
  std::vector<tervanholt::bench::WerRow> rows;
  bool tools = true;
  for (const char* tool : {"opusenc", "opusdec", "pocketsphinx_continuous"}) {
    if (!tervanholt::bench::have_tool(tool)) {
      fmt::print(stderr, "{} is missing (scripts/packages-bench.txt)\n", tool);
      tools = false;
    }
  }
  if (tools) {
    fmt::print("word error rate on the LibriVox clips (ours; pocketsphinx_continuous -fwdflat no, "
               "-fwdflat no -bestpath no, defaults; our real-time factor):\n");
    for (unsigned seed : {0u, 1u, 2u, 3u, 4u, 5u}) {
      auto row = tervanholt::bench::compare_on_librivox(TERVANHOLT_SPEECH_TESTDATA, TERVANHOLT_SPEECH_MODEL_DIR, work, seed);
      if (!row) {
        tools = false;
        break;
      }
      fmt::print("  {:<9} ours {:.3f}   continuous {:.3f} {:.3f} {:.3f}   rtf {:.3f}\n", row->pauses, row->ours,
                 row->ps_fwdflat_no, row->ps_one_pass, row->ps_defaults, row->ours_seconds / row->audio_seconds);
      rows.push_back(*row);
    }
  }
  fs::remove_all(work);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("speech_rtf={:.3f} speech_cpu_rtf={:.3f} diarize_rtf={:.4f} rss_mib={:.0f}", speech_seconds / SECONDS,
             speech_cpu_seconds / SECONDS, diarize_seconds / SECONDS,
             static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (!tools || rows.empty()) {
    fmt::print(" wer=unavailable\n");
    return 1;
  }
  const auto worst = std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ours < b.ours; });
  const bool never_worse = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.ours <= r.ps_best(); });
  fmt::print(" wer_ours_worst={:.3f} wer_continuous_best={:.3f} ours_never_worse={}\n", worst->ours, worst->ps_best(),
             never_worse ? "yes" : "no");
  return 0;
}
