/*
 * Builds one long recording from the clips named in "fileids", passes it through an Opus file and
 * scores the text that two recognisers hear in it. compare_on_librivox drives the rest: it grows
 * the reference words and the samples in the same loop, so both keep one order. It then writes the
 * WAV, has opusenc and opusdec derive the other audio files from it, and hands the Opus file to
 * ours and the decoded WAV to continuous. Any failed step ends the whole row with nullopt.
 */
#include "librivox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>

#include <fmt/format.h>

#include "bench/support/pcm_wav.h"
#include "bench/support/wer.h"
#include "tools.h"
#include "transcribe/decode.h"
#include "transcribe/speech.h"
#include "transcribe/wav_writer.h"

namespace tervanholt::bench {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t RATE = 16'000;
// Counted in samples: 16000 * 3 / 2 = 24000, which is 1.5 s. Multiplying first keeps the integer
// division exact.
constexpr std::size_t PAUSE = RATE * 3 / 2;

// Empty lines are dropped, and a file that can't be opened gives an empty list rather than an
// error.
std::vector<std::string> lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The "transcription" file's lines: "<s> words </s> (clip id)".
std::map<std::string, std::string> transcriptions(const fs::path& path) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines(path)) {
    // Searching from the end finds the clip id even when the words before it contain parentheses.
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string text = line.substr(0, open);
    // Each mark is erased until none is left. "<s> go on </s> (c1)" ends up as key "c1" with text
    // " go on "; a repeated id keeps its last text.
    for (const char* mark : {"<s>", "</s>"})
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.erase(at, std::string(mark).size());
    out[line.substr(open + 1, close - open - 1)] = text;
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program's path from the Ogg/Opus file to the words: what the worker does.
std::optional<std::string> ours(const fs::path& opus, const fs::path& wav) {
  // The span below only points into this string, so it has to outlive the decoding.
  const std::string bytes = read_text(opus);
  auto samples = transcribe::decode_ogg_opus(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!samples) {
    fmt::print(stderr, "decoding {}: {}\n", opus.string(), samples.error().message());
    return std::nullopt;
  }
  if (auto written = transcribe::write_wav(wav, *samples); !written) {
    fmt::print(stderr, "{}\n", written.error().message());
    return std::nullopt;
  }
  // Progress output goes to /dev/null, and the handle closes itself on every return path.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> progress(std::fopen("/dev/null", "we"), &std::fclose);
  auto heard = transcribe::transcribe_on_device(wav, std::string("en-US"), progress.get());
  if (!heard) {
    fmt::print(stderr, "transcribing: {}\n", heard.error().message());
    return std::nullopt;
  }
  std::string text;
  // The newline keeps the last word of one segment from fusing with the first of the next.
  for (const auto& segment : heard->segments) text += segment.text + "\n";
  return text;
}

// Runs one search setting and scores what the tool printed. The extra settings go after the common
// arguments, so the model, language model and dictionary are the same for every run.
std::optional<double> continuous(const std::vector<std::string>& reference, const fs::path& model_dir,
                                 const fs::path& wav, const fs::path& out, std::vector<std::string> settings) {
  std::vector<std::string> args = {"pocketsphinx_continuous",
                                   "-infile",
                                   wav.string(),
                                   "-hmm",
                                   (model_dir / "en-us").string(),
                                   "-lm",
                                   (model_dir / "en-us.lm.bin").string(),
                                   "-dict",
                                   (model_dir / "cmudict-en-us.dict").string()};
  args.insert(args.end(), settings.begin(), settings.end());
  if (!run_tool(args, out)) {
    fmt::print(stderr, "pocketsphinx_continuous failed on {}\n", wav.string());
    return std::nullopt;
  }
  return word_error_rate(reference, read_text(out));
}

}  // namespace

double WerRow::ps_best() const { return std::min({ps_fwdflat_no, ps_one_pass, ps_defaults}); }

std::optional<WerRow> compare_on_librivox(const fs::path& testdata, const fs::path& model_dir, const fs::path& work,
                                          unsigned dither_seed) {
  const fs::path folder = testdata / "librivox";
  const auto texts = transcriptions(folder / "transcription");
  // One word list for the whole recording, since the recognisers' output carries no clip
  // boundaries to score against.
  std::vector<std::string> reference;
  std::vector<std::int16_t> joined;
  // A fixed seed repeats the same noise sequence on every run, so a row can be reproduced.
  std::mt19937 noise(dither_seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (const auto& id : lines(folder / "fileids")) {
    const auto text = texts.find(id);
    const auto samples = read_pcm_wav(folder / (id + ".wav"));
    // Skipping a clip would leave a row measured on different audio from the others, so one
    // missing clip or text gives up the row.
    if (text == texts.end() || samples.empty()) {
      fmt::print(stderr, "{}: no clip or no reference text\n", id);
      return std::nullopt;
    }
    // A pause goes only between clips, not before the first: three clips get two pauses, 48000
    // samples. In the dither, draws of 0.9 and 0.2 differ by 0.7 and round to 1, while 0.5 and 0.2
    // round to 0.
    if (!joined.empty()) {
      // Triangular noise of ±1 LSB: -1, 0 or 1.
      for (std::size_t i = 0; i < PAUSE; ++i)
        joined.push_back(dither_seed == 0 ? 0 : static_cast<std::int16_t>(std::lround(uniform(noise) - uniform(noise))));
    }
    joined.insert(joined.end(), samples.begin(), samples.end());
    for (auto& word : wer_words(text->second)) reference.push_back(std::move(word));
  }

  // The tag is part of each file name, so rows with different seeds can share one work folder.
  const std::string tag = dither_seed == 0 ? "silence" : fmt::format("dither{}", dither_seed);
  const fs::path source = work / (tag + ".wav");
  const fs::path opus = work / (tag + ".opus");
  const fs::path decoded = work / (tag + "-opusdec.wav");
  write_pcm_wav(source, joined);
  if (!run_tool({"opusenc", "--quiet", "--bitrate", "24", source.string(), opus.string()}) ||
      !run_tool({"opusdec", "--quiet", "--rate", "16000", opus.string(), decoded.string()})) {
    fmt::print(stderr, "opusenc or opusdec failed\n");
    return std::nullopt;
  }

  WerRow row;
  row.pauses = dither_seed == 0 ? "silence" : fmt::format("dither {}", dither_seed);
  row.audio_seconds = static_cast<double>(joined.size()) / RATE;
  const auto start = Clock::now();
  const auto text = ours(opus, work / (tag + "-ours.wav"));
  row.ours_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!text) return std::nullopt;
  row.ours = word_error_rate(reference, *text);

  // The three runs share this output file. That works because they run one after another, run_tool
  // truncates the file each time, and continuous reads it before returning.
  const fs::path hyp = work / (tag + "-continuous.txt");
  const auto fwdflat_no = continuous(reference, model_dir, decoded, hyp, {"-fwdflat", "no"});
  const auto one_pass = continuous(reference, model_dir, decoded, hyp, {"-fwdflat", "no", "-bestpath", "no"});
  const auto defaults = continuous(reference, model_dir, decoded, hyp, {});
  if (!fwdflat_no || !one_pass || !defaults) return std::nullopt;
  row.ps_fwdflat_no = *fwdflat_no;
  row.ps_one_pass = *one_pass;
  row.ps_defaults = *defaults;
  return row;
}

}  // namespace tervanholt::bench
