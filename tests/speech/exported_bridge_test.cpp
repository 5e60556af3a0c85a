// The bridge's three exported functions, loaded from the built shared library
// as the program loads them, on Debian's test recording "go forward ten
// meters" and the real US-English model.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "exported_bridge.h"
#include "speech_files.h"
#include "support/process.h"

namespace {

using namespace tervanholt::speech_test;

class ExportedBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle comes first because without it the three pointers are null as well. A fatal
    // failure in SetUp keeps the test body from running and calling through them.
    ASSERT_NE(bridge().handle, nullptr) << dlerror();
    ASSERT_TRUE(bridge().is_available && bridge().transcribe && bridge().free);
  }
  std::string path(const std::string& name) const { return home_.path() + "/" + name; }
  tervanholt::test_support::TempHome home_;
};

TEST_F(ExportedBridge, AvailableWithDebiansModel) { EXPECT_EQ(bridge().is_available(), 1); }

TEST_F(ExportedBridge, GoForwardTenMetersWithTimedWordsAndProgressFromItsOwnThread) {
  const std::vector<std::int16_t> samples = read_raw(testdata("goforward.raw"));
  ASSERT_FALSE(samples.empty());
  write_wav_file(path("goforward.wav"), samples);

  Recorder recorder;
  const json answer = transcribe(path("goforward.wav").c_str(), "en-US", &recorder);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["locale"], "en-US");
  // The length comes from the sample count at 16 kHz, not from where the speech ends.
  EXPECT_DOUBLE_EQ(answer["audio_secs"].get<double>(), samples.size() / 16000.0);
  ASSERT_EQ(answer["segments"].size(), 1u) << answer.dump();
  const json& segment = answer["segments"][0];
  EXPECT_EQ(segment["text"], "go forward ten meters");
  // Each word after the first carries its leading blank, so the words put end to end give the
  // segment's text exactly.
  const std::vector<std::string> expected{"go", " forward", " ten", " meters"};
  ASSERT_EQ(segment["words"].size(), expected.size());
  // Starting from the segment's start makes the first pass check that no word begins before its
  // segment. Later passes check that words do not overlap, though a word may start exactly where
  // the previous one ended.
  double previous_end = segment["start"].get<double>();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& word = segment["words"][i];
    EXPECT_EQ(word["text"], expected[i]);
    EXPECT_GE(word["start"].get<double>(), previous_end) << i;
    EXPECT_LT(word["start"].get<double>(), word["end"].get<double>()) << i;
    previous_end = word["end"].get<double>();
  }
  EXPECT_EQ(segment["words"][0]["start"], segment["start"]);
  EXPECT_EQ(segment["words"][3]["end"], segment["end"]);
  EXPECT_LE(segment["end"].get<double>(), answer["audio_secs"].get<double>());

  // (0, 0), (0, 1), (1, 0), rising shares of the audio, (1, 1); never on the
  // calling thread.
  const auto& r = recorder.reports;
  // Five is the three opening reports, at least one share of the audio, and the closing (1, 1).
  // The fixed indexes below depend on it.
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(r[0].stage, 0);
  EXPECT_EQ(r[0].fraction, 0.0);
  EXPECT_EQ(r[1].stage, 0);
  EXPECT_EQ(r[1].fraction, 1.0);
  EXPECT_EQ(r[2].stage, 1);
  EXPECT_EQ(r[2].fraction, 0.0);
  // Covers the reports between the opening three and the last. The first of them is compared with
  // r[2], which is 0.0, so shares are strictly between 0 and 1 and none is repeated.
  for (std::size_t i = 3; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].stage, 1);
    EXPECT_GT(r[i].fraction, r[i - 1].fraction);
    EXPECT_LT(r[i].fraction, 1.0);
  }
  EXPECT_EQ(r.back().stage, 1);
  EXPECT_EQ(r.back().fraction, 1.0);
  for (const Report& report : r) EXPECT_NE(report.thread, std::this_thread::get_id());
}

// Utterances are decoded one at a time, and their words keep their times in
// the whole file.
TEST_F(ExportedBridge, WordTimesAreTimesInTheFile) {
  const std::vector<std::int16_t> samples = read_raw(testdata("goforward.raw"));
  // 48,000 zero samples put exactly 3 s of silence before the same recording, so each word should
  // move by 3.0 s and nothing else should change.
  std::vector<std::int16_t> later(3 * 16000, 0);
  later.insert(later.end(), samples.begin(), samples.end());
  write_wav_file(path("now.wav"), samples);
  write_wav_file(path("later.wav"), later);
  const json now = transcribe(path("now.wav").c_str(), "en-US", nullptr);
  const json then = transcribe(path("later.wav").c_str(), "en-US", nullptr);
  ASSERT_EQ(now["segments"].size(), 1u) << now.dump();
  ASSERT_EQ(then["segments"].size(), 1u) << then.dump();
  const json& a = now["segments"][0]["words"];
  const json& b = then["segments"][0]["words"];
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i]["text"], a[i]["text"]);
    // The tolerance of 0.05 s is five of the decoder's frames at one hundred a second. It leaves
    // room for word edges to shift slightly when the speech starts elsewhere in the stream.
    EXPECT_NEAR(b[i]["start"].get<double>(), a[i]["start"].get<double>() + 3.0, 0.05);
    EXPECT_NEAR(b[i]["end"].get<double>(), a[i]["end"].get<double>() + 3.0, 0.05);
  }
}

TEST_F(ExportedBridge, EmptyWavHasNoSegmentsAndNoPerBlockProgress) {
  // The file is a complete WAV header with a data length of 0, so it is valid audio without
  // samples and not a failure.
  write_wav_file(path("empty.wav"), {});
  Recorder recorder;
  const json answer = transcribe(path("empty.wav").c_str(), nullptr, &recorder);
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["audio_secs"], 0.0);
  EXPECT_EQ(answer["segments"], json::array());
  std::vector<std::pair<int, double>> seen;
  for (const Report& report : recorder.reports) seen.emplace_back(report.stage, report.fraction);
  // Both stages still open and close. With no audio to take a share of, (1, 0) is followed
  // directly by (1, 1).
  EXPECT_EQ(seen, (std::vector<std::pair<int, double>>{{0, 0.0}, {0, 1.0}, {1, 0.0}, {1, 1.0}}));

  // Without a progress function the run is the same.
  EXPECT_EQ(transcribe(path("empty.wav").c_str(), "", nullptr), answer);
}

TEST_F(ExportedBridge, FailuresAnswerTheirSentenceAndCode) {
  Recorder recorder;
  EXPECT_EQ(transcribe(nullptr, "en-US", &recorder), (json{{"error", "no audio path"}, {"code", "failed"}}));
  // The file is missing too, yet the locale's refusal is the answer: the locale is settled before
  // the file is opened.
  EXPECT_EQ(transcribe(path("missing.wav").c_str(), "fr-FR", &recorder),
            (json{{"error", "This computer can't transcribe fr-FR on the device"},
                  {"code", "locale_unsupported"},
                  {"locale", "fr-FR"}}));
  // The recorder was passed to both calls above, so this covers the null path as well as the
  // refused locale.
  EXPECT_TRUE(recorder.reports.empty()) << "no progress before a locale is refused";

  // en-GB is accepted and run with the US-English model, so this call gets as far as opening the
  // file.
  const json missing = transcribe(path("missing.wav").c_str(), "en-GB", &recorder);
  EXPECT_EQ(missing["code"], "failed");
  EXPECT_EQ(missing["error"], "could not open the audio file: No such file or directory (os error 2)");

  // A locale that is not UTF-8 cannot be written into the sentence: the fixed answer.
  char* fixed = bridge().transcribe(path("missing.wav").c_str(), "\xff\xfe", nullptr, nullptr);
  // Called directly and not through transcribe(), because the exact bytes of the answer are
  // compared, including the order of its keys.
  ASSERT_NE(fixed, nullptr);
  EXPECT_STREQ(fixed, R"({"error":"could not encode the result","code":"failed"})");
  bridge().free(fixed);
  // Freeing null must be accepted, as with C's free().
  bridge().free(nullptr);
}

}  // namespace
