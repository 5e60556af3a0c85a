// Debian's LibriVox clips with their reference text, joined with pauses as a
// meeting has them and taken along a recording's road (the recorder's
// encoder, the decoder, the worker's WAV file, the bridge): the words at the
// edges of speech are kept, whether the pauses are digital silence or carry
// a trace of dither.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/opus_encoder.h"
#include "bench/support/pcm_wav.h"
#include "bench/support/wer.h"
#include "exported_bridge.h"
#include "speech_files.h"
#include "support/process.h"
#include "transcribe/decode.h"
#include "transcribe/wav_writer.h"

namespace {

using namespace tervanholt::speech_test;
namespace bench = tervanholt::bench;

constexpr std::size_t PAUSE = 24'000;  // 1.5 s

// The reference words of every clip in "fileids" order; the clips' samples
// joined with pauses of digital silence (seed 0) or of ±1 LSB triangular
// dither from the seed.
struct Joined {
  std::vector<std::string> reference;
  std::vector<float> samples;
};

Joined joined(unsigned seed) {
  const std::filesystem::path folder = testdata("librivox");
  Joined out;
  std::ifstream ids(folder / "fileids");
  std::ifstream texts(folder / "transcription");
  std::mt19937 noise(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (std::string id, text; std::getline(ids, id) && std::getline(texts, text);) {
    // "<s> words </s> (id)", in the same order as the ids.
    EXPECT_NE(text.find("(" + id + ")"), std::string::npos) << text;
    text.erase(text.rfind('('));
    for (const char* mark : {"</s>", "<s>"}) text.erase(text.find(mark), std::string_view(mark).size());
    for (auto& word : bench::wer_words(text)) out.reference.push_back(std::move(word));
    if (!out.samples.empty()) {
      for (std::size_t i = 0; i < PAUSE; ++i)
        out.samples.push_back(seed == 0 ? 0.0f : static_cast<float>(std::lround(uniform(noise) - uniform(noise))) / 32768.0f);
    }
    for (const std::int16_t s : bench::read_pcm_wav(folder / (id + ".wav")))
      out.samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

TEST(LibriVox, JoinedClipsKeepTheirWordsThroughTheRecordingsRoad) {
  ASSERT_NE(bridge().handle, nullptr) << dlerror();
  tervanholt::test_support::TempHome home;
  for (const unsigned seed : {0u, 1u}) {
    SCOPED_TRACE(seed == 0 ? "pauses of digital silence" : "pauses with dither, seed " + std::to_string(seed));
    const Joined clips = joined(seed);
    ASSERT_EQ(clips.reference.size(), 71u);
    tervanholt::audio::OggOpusEncoder encoder(16000, 1);
    ASSERT_TRUE(encoder.encode(clips.samples));
    auto file = encoder.finalize();
    ASSERT_TRUE(file);
    auto decoded = tervanholt::transcribe::decode_ogg_opus(*file);
    ASSERT_TRUE(decoded);
    const std::string wav = home.path() + "/joined.wav";
    ASSERT_TRUE(tervanholt::transcribe::write_wav(wav, *decoded));

    const json answer = transcribe(wav.c_str(), "en-US", nullptr);
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    std::string text;
    for (const json& segment : answer["segments"]) text += segment["text"].get<std::string>() + "\n";
    // One utterance per clip: the pauses split them, nothing splits a clip.
    EXPECT_EQ(answer["segments"].size(), 5u) << text;
    // pocketsphinx_continuous's best on these clips (joined as here, encoded
    // by opusenc at the same rate and decoded by opusdec) is 0.282.
    EXPECT_LE(bench::word_error_rate(clips.reference, text), 0.282) << text;
  }
}

}  // namespace
