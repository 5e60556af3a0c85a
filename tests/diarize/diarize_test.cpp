// Speaker diarization through the real sherpa-onnx 2.0.3, with two tiny
// generated models: an energy-threshold segmentation model and an embedding
// model that averages the filter-bank bins.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <span>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "transcribe/diarize.h"

namespace {

namespace fs = std::filesystem;
using tervanholt::transcribe::diarize;
using tervanholt::transcribe::MAX_DIARIZE_SAMPLES;
using tervanholt::transcribe::SpeakerTurn;
using tervanholt::transcribe::TranscribeError;

fs::path fixture(const std::string& name) { return fs::path(TERVANHOLT_DIARIZE_FIXTURES) / name; }

// Reads raw floats in the machine's own byte order. Bytes that do not fill a whole float are
// dropped: 10 bytes give 2 samples. A file that does not open gives an empty vector.
std::vector<float> read_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Where a voice really speaks in the test audio, as the reference for the turns that come back.
struct PlacedTurn {
  double start;
  double end;
  std::string voice;
};

// Reading ends at the first entry that does not parse, and a missing file gives no turns at all,
// so callers check the count before they trust the list.
std::vector<PlacedTurn> placed_turns() {
  std::ifstream in(fixture("dialog.turns"));
  std::vector<PlacedTurn> turns;
  PlacedTurn turn;
  while (in >> turn.start >> turn.end >> turn.voice) turns.push_back(turn);
  return turns;
}

TranscribeError engine(std::string text) { return TranscribeError::engine(std::move(text)); }

class Diarize : public ::testing::Test {
 protected:
  // Fatal failures here skip the test body, so a tree without the library or the audio fails with
  // this cause and not with a misleading model error.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fs::path(TERVANHOLT_SHERPA_ONNX_DIR) / "libsherpa-onnx-c-api.so"))
        << "run scripts/bootstrap to unpack sherpa-onnx";
    ASSERT_TRUE(fs::exists(fixture("dialog.f32")));
  }
  // Only names a path in the test's private folder and creates nothing, so a name that no test has
  // written stands for a missing file.
  fs::path path(const std::string& name) const { return fs::path(home_.path()) / name; }
  tervanholt::test_support::TempHome home_;
};

TEST_F(Diarize, TwoVoicesTakingTurnsGiveFourAlternatingTurns) {
  const std::vector<float> samples = read_samples(fixture("dialog.f32"));
  const std::vector<PlacedTurn> placed = placed_turns();
  ASSERT_EQ(placed.size(), 4u);

  // The library folder is left at its default here; the failure tests pass their own as the fifth
  // argument.
  auto turns = diarize(samples, fixture("segmentation.onnx"), fixture("embedding.onnx"), 2);
  ASSERT_TRUE(turns) << turns.error().message();
  ASSERT_EQ(turns->size(), placed.size());
  // Speaker numbers are mere labels, so no particular value is expected. The first two turns must
  // differ, and the loop then ties turn 2 to turn 0 and turn 3 to turn 1.
  EXPECT_NE((*turns)[0].speaker, (*turns)[1].speaker);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const SpeakerTurn& turn = (*turns)[i];
    EXPECT_EQ(turn.speaker, (*turns)[i % 2].speaker) << i;
    // Within half a second of where the voice was placed.
    EXPECT_NEAR(turn.start, placed[i].start, 0.5) << i;
    EXPECT_NEAR(turn.end, placed[i].end, 0.5) << i;
    // The first turn has no predecessor to be compared with.
    if (i > 0) {
      EXPECT_GE(turn.start, (*turns)[i - 1].start);
    }
  }

  // The same answer on a second run.
  auto again = diarize(samples, fixture("segmentation.onnx"), fixture("embedding.onnx"), 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *turns);
}

TEST_F(Diarize, SilenceHasNoTurns) {
  // Three seconds at 16 kHz, 48,000 samples. No speech is a successful empty answer, not an error.
  const std::vector<float> silence(3 * 16000, 0.0f);
  auto turns = diarize(silence, fixture("segmentation.onnx"), fixture("embedding.onnx"), 2);
  ASSERT_TRUE(turns) << turns.error().message();
  EXPECT_TRUE(turns->empty());
}

TEST_F(Diarize, ModelsThatCannotBeUsedFailWithTheirSentence) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before any model is loaded from it.
  std::ofstream(path("junk.onnx"), std::ios::binary) << "this is not a model";
  const std::vector<float> samples(16000, 0.0f);
  // Each case spoils one input and keeps the others usable, so the failure has one cause. The NUL
  // case gives the string's length of 10 explicitly; otherwise it would end at "seg" and test an
  // ordinary missing file. The 8 kHz model has a sentence of its own that names the rate it
  // expects.
  const struct {
    std::string name;
    fs::path segmentation;
    fs::path embedding;
    fs::path library;
    TranscribeError error;
  } cases[] = {
      {"missing segmentation", path("missing.onnx"), fixture("embedding.onnx"), TERVANHOLT_SHERPA_ONNX_DIR,
       engine("the speaker models could not be loaded")},
      {"missing embedding", fixture("segmentation.onnx"), path("missing.onnx"), TERVANHOLT_SHERPA_ONNX_DIR,
       engine("the speaker models could not be loaded")},
      {"junk segmentation", path("junk.onnx"), fixture("embedding.onnx"), TERVANHOLT_SHERPA_ONNX_DIR,
       engine("the speaker models could not be loaded")},
      {"junk embedding", fixture("segmentation.onnx"), path("junk.onnx"), TERVANHOLT_SHERPA_ONNX_DIR,
       engine("the speaker models could not be loaded")},
      {"no library", fixture("segmentation.onnx"), fixture("embedding.onnx"), path("no-library"),
       engine("the speaker models could not be loaded")},
      {"NUL in a path", fs::path(std::string("seg\0x.onnx", 10)), fixture("embedding.onnx"),
       TERVANHOLT_SHERPA_ONNX_DIR, engine("the speaker models could not be loaded")},
      {"8 kHz model", fixture("segmentation-8k.onnx"), fixture("embedding.onnx"), TERVANHOLT_SHERPA_ONNX_DIR,
       engine("speaker models expect 8000 Hz audio")},
  };
  for (const auto& c : cases) {
    // Silence with working models succeeds with no turns, as the test above shows, so an error
    // here comes from the spoilt input and not from the audio.
    auto turns = diarize(samples, c.segmentation, c.embedding, 2, c.library);
    ASSERT_FALSE(turns) << c.name;
    EXPECT_EQ(turns.error(), c.error) << c.name;
  }
}

TEST_F(Diarize, OneSpeakerAnswersAtOnceAndLoadsNothing) {
  // Neither models nor library exist: anything loaded would fail.
  const std::vector<float> samples(16000, 0.1f);
  // Zero is treated like one: with fewer than two speakers there is nothing to tell apart, and the
  // empty list counts as success.
  for (std::uint32_t speakers : {0u, 1u}) {
    auto turns = diarize(samples, path("none.onnx"), path("none.onnx"), speakers, path("no-library"));
    ASSERT_TRUE(turns) << speakers;
    EXPECT_TRUE(turns->empty());
  }
}

TEST_F(Diarize, MoreSamplesThanTheLibraryCanCountAreRefusedBeforeItIsCalled) {
  // Address space only: the pages are never touched.
  const std::size_t count = MAX_DIARIZE_SAMPLES + 1;
  void* region = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::span<const float> samples(static_cast<const float*>(region), count);
  // The library folder does not exist, so an attempt to load it would give the sentence about
  // models that could not be loaded. Getting the other sentence proves that the length is checked
  // first.
  auto turns = diarize(samples, fixture("segmentation.onnx"), fixture("embedding.onnx"), 2, path("no-library"));
  ::munmap(region, count * sizeof(float));
  // The region is already unmapped at this point, so a fatal failure here does not leave it
  // behind.
  ASSERT_FALSE(turns);
  EXPECT_EQ(turns.error(), engine("telling the speakers apart failed"));
}

}  // namespace
