// The road a recording takes to the recogniser: Debian's "go forward ten
// meters" encoded by the recorder's Ogg/Opus encoder, decoded, written as the
// worker's WAV file and transcribed through the bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/opus_encoder.h"
#include "exported_bridge.h"
#include "speech_files.h"
#include "support/process.h"
#include "transcribe/decode.h"
#include "transcribe/wav_writer.h"

namespace {

using namespace tervanholt::speech_test;

TEST(OpusRoundTrip, GoForwardTenMetersSurvivesTheRecordingFormat) {
  ASSERT_NE(bridge().handle, nullptr) << dlerror();
  const std::vector<std::int16_t> pcm = read_raw(testdata("goforward.raw"));
  ASSERT_FALSE(pcm.empty());
  std::vector<float> samples(pcm.size());
  // Dividing by 32768 maps the 16-bit range into [-1, 1): -32768 becomes -1.0 and 32767 just under
  // 1.0.
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;

  tervanholt::audio::OggOpusEncoder encoder(16000, 1);
  ASSERT_TRUE(encoder.encode(samples));
  auto file = encoder.finalize();
  // Each result is asserted before the next step dereferences it, and the message tells which part
  // of the road failed.
  ASSERT_TRUE(file) << file.error().message();
  auto decoded = tervanholt::transcribe::decode_ogg_opus(*file);
  ASSERT_TRUE(decoded) << decoded.error().message();

  tervanholt::test_support::TempHome home;
  const std::string wav = home.path() + "/goforward.wav";
  auto written = tervanholt::transcribe::write_wav(wav, *decoded);
  ASSERT_TRUE(written) << written.error().message();

  const json answer = transcribe(wav.c_str(), "en-US", nullptr);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  // The expected length counts the decoded samples, since those are what the WAV file holds. The
  // original count is not used, so the test does not require the codec to return exactly as many
  // samples as it was given.
  EXPECT_DOUBLE_EQ(answer["audio_secs"].get<double>(), decoded->size() / 16000.0);
  ASSERT_EQ(answer["segments"].size(), 1u) << answer.dump();
  const json& segment = answer["segments"][0];
  EXPECT_EQ(segment["text"], "go forward ten meters");
  ASSERT_EQ(segment["words"].size(), 4u);
  // The encoding is lossy, so the words must match but their times are only checked for order:
  // inside the segment, not overlapping, and each longer than zero.
  double previous_end = segment["start"].get<double>();
  for (const json& word : segment["words"]) {
    EXPECT_GE(word["start"].get<double>(), previous_end);
    EXPECT_LT(word["start"].get<double>(), word["end"].get<double>());
    previous_end = word["end"].get<double>();
  }
}

}  // namespace
