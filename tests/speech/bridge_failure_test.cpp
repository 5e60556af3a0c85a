// The bridge's answers when the model is missing or broken, or the locale
// comes from the environment.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "bridges/speech_transcribe/bridge.h"
#include "speech_files.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using namespace tervanholt::speech_bridge;
using tervanholt::speech_test::write_wav_file;

// Collects the reports of one run in the order they arrive. progress() hands out this object's own
// address as the context, so a Reports must stay where it is, alive, until transcribe_answer has
// returned. There is no lock, so seen is for reading after the call.
struct Reports {
  std::vector<std::pair<int, double>> seen;
  static void on_progress(std::int32_t stage, double fraction, void* context) {
    static_cast<Reports*>(context)->seen.emplace_back(stage, fraction);
  }
  Progress progress() { return Progress{&Reports::on_progress, this}; }
};

// Answers for LANG alone and treats LC_ALL, LC_MESSAGES and other names as unset, so the locale
// settings of the machine running the test cannot change the outcome.
EnvLookup env_with_lang(std::string lang) {
  return [lang = std::move(lang)](std::string_view name) -> std::optional<std::string> {
    if (name == "LANG") return lang;
    return std::nullopt;
  };
}

class BridgeFailure : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return std::filesystem::path(home_.path()) / name; }
  tervanholt::test_support::TempHome home_;
};

TEST_F(BridgeFailure, NoModelFolderIsUnavailableBeforeAnyProgress) {
  Reports reports;
  EXPECT_FALSE(is_available(path("no-model")));
  const json answer =
      json::parse(transcribe_answer("x.wav", "en-US", reports.progress(), path("no-model"), env_with_lang("en_US")));
  EXPECT_EQ(answer["code"], "unavailable");
  EXPECT_TRUE(reports.seen.empty());
  // A null path is refused first, whatever the model.
  EXPECT_EQ(json::parse(transcribe_answer(nullptr, "en-US", reports.progress(), path("no-model"), env_with_lang(""))),
            (json{{"error", "no audio path"}, {"code", "failed"}}));
}

TEST_F(BridgeFailure, AModelTheDecoderCannotLoadIsModelUnavailableWithTheReason) {
  // The folder exists but is empty, which is enough to get past "unavailable" and fail later,
  // while the decoder is being set up. The 1600 samples are 0.1 s of silence.
  std::filesystem::create_directories(path("model"));
  write_wav_file(path("a.wav"), std::vector<std::int16_t>(1600));
  Reports reports;
  const json answer = json::parse(
      transcribe_answer(path("a.wav").c_str(), nullptr, reports.progress(), path("model"), env_with_lang("en_GB.UTF-8")));
  EXPECT_EQ(answer["code"], "model_unavailable");
  EXPECT_EQ(answer["error"], "The speech model could not be loaded: the decoder could not be set up: Folder '" +
                                 (path("model") / "en-us").string() +
                                 "' does not contain acoustic model definition 'mdef'");
  // Stage 0 is announced at 0.0 and never reaches 1.0, because loading the model is what fails.
  EXPECT_EQ(reports.seen, (std::vector<std::pair<int, double>>{{0, 0.0}}));
}

TEST_F(BridgeFailure, TheEnvironmentsLanguageDecidesWithoutARequestedLocale) {
  Reports reports;
  // No a.wav is written in this test, so the answer also shows that the locale is refused before
  // the audio file matters. The codeset is cut off: "de_DE.UTF-8" is reported as "de_DE".
  const json answer = json::parse(transcribe_answer(path("a.wav").c_str(), "", reports.progress(),
                                                    TERVANHOLT_SPEECH_MODEL_DIR, env_with_lang("de_DE.UTF-8")));
  EXPECT_EQ(answer, (json{{"error", "This computer can't transcribe de_DE on the device"},
                          {"code", "locale_unsupported"},
                          {"locale", "de_DE"}}));
  EXPECT_TRUE(reports.seen.empty());
}

}  // namespace
