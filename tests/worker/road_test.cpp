// The road through the real program's headless front: a recording encoded by
// our encoder into the recordings folder, "transcribe_recording", the worker
// child on PocketSphinx (and sherpa-onnx with the tiny models for two
// speakers), the transcript and the progress back on the call's channel.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio/opus_encoder.h"
#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

namespace tervanholt::test {
namespace {

namespace fs = std::filesystem;
using base::Json;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<float> goforward() {
  const std::string bytes = read_bytes(fs::path(TERVANHOLT_SPEECH_TESTDATA) / "goforward.raw");
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return samples;
}

std::vector<float> dialog() {
  const std::string bytes = read_bytes(TERVANHOLT_ROAD_DIALOG);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

class Road : public ::testing::Test {
 protected:
  fs::path recordings() const { return env_.recordings(); }
  fs::path private_mode() const { return env_.private_mode(); }

  // Encodes the samples as the recorder does, into the recordings folder.
  fs::path record(const std::vector<float>& samples, const std::string& name) {
    audio::OggOpusEncoder encoder(16000, 1);
    EXPECT_TRUE(encoder.encode(samples));
    auto bytes = encoder.finalize();
    EXPECT_TRUE(bytes);
    fs::create_directories(recordings());
    const fs::path path = recordings() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return path;
  }

  struct Outcome {
    Json answer;
    std::vector<Json> progress;
    int status = -1;
  };

  // One "transcribe_recording" through the program's front; its answer, the
  // progress messages of its channel in order, and the program's exit status.
  Outcome transcribe(const std::string& program, Json args) {
    auto env = env_.env();
    env["TERVANHOLT_SHELL"] = "headless";
    env.erase("LC_ALL");
    env.erase("LC_MESSAGES");
    env["LANG"] = "C.UTF-8";
    auto child = test_support::ChildProcess::spawn(program, {}, env);
    Outcome out;
    if (!child) {
      ADD_FAILURE() << "the program did not start";
      return out;
    }
    args["onProgress"] = {{"channel", std::uint64_t{5}}};
    EXPECT_TRUE(child->write_line(Json{{"id", 1}, {"cmd", "transcribe_recording"}, {"args", args}}.dump()));
    child->close_stdin();
    while (auto line = child->read_line(std::chrono::seconds(240))) {
      const Json j = Json::parse(*line);
      if (j.contains("channel") && j["channel"] == 5) out.progress.push_back(j["message"]);
      if (j.contains("id") && j["id"] == 1) out.answer = j;
    }
    auto status = child->wait(std::chrono::seconds(60));
    if (status) out.status = *status;
    return out;
  }

  // The progress stages in order, each run of one stage once.
  static std::vector<std::string> stages(const std::vector<Json>& progress) {
    std::vector<std::string> out;
    for (const auto& p : progress) {
      const std::string stage = p["stage"];
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }

  bool tmp_is_empty() const {
    std::error_code ec;
    return fs::is_empty(private_mode() / "tmp", ec) || !fs::exists(private_mode() / "tmp");
  }

  test_support::ProgramEnv env_;
};

TEST_F(Road, OneSpeakerGoForwardTenMeters) {
  REQUIRE_PROGRAM_ENV(env_);
  const fs::path file = record(goforward(), "recording_1700000000.ogg");
  const Outcome out = transcribe(TERVANHOLT_BINARY, {{"filePath", file.string()}, {"speakers", 1}});
  ASSERT_TRUE(out.answer.contains("ok")) << out.answer.dump();
  const Json& t = out.answer["ok"];
  EXPECT_NE(t["text"].get<std::string>().find("go forward ten meters"), std::string::npos) << t.dump();
  ASSERT_FALSE(t["segments"].empty());
  for (const auto& s : t["segments"]) EXPECT_EQ(s["speaker"], "Speaker 1");
  EXPECT_EQ(t["speakerCount"], 1);
  EXPECT_EQ(t["engine"], "apple-speech");
  EXPECT_EQ(t["locale"], "en-US");
  EXPECT_GT(t["durationSeconds"].get<double>(), 1.0);

  EXPECT_EQ(stages(out.progress), (std::vector<std::string>{"decoding", "preparing", "transcribing"}));
  EXPECT_EQ(out.progress.front(), (Json{{"stage", "decoding"}, {"fraction", 0}}));
  EXPECT_EQ(out.progress.back(), (Json{{"stage", "transcribing"}, {"fraction", 1}}));
  for (const auto& p : out.progress) {
    EXPECT_GE(p["fraction"].get<double>(), 0);
    EXPECT_LE(p["fraction"].get<double>(), 1);
  }
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.status;
}

TEST_F(Road, TwoSpeakersTakingTurnsWithTheTinyModels) {
  REQUIRE_PROGRAM_ENV(env_);
  const fs::path file = record(dialog(), "recording_1700000100.ogg");
  const fs::path models = private_mode() / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(TERVANHOLT_DIARIZE_FIXTURES) / "segmentation.onnx", models / "pyannote-segmentation-3.0.onnx");
  fs::copy_file(fs::path(TERVANHOLT_DIARIZE_FIXTURES) / "embedding.onnx", models / "nemo-titanet-small.onnx");

  const Outcome out = transcribe(TERVANHOLT_TINY_MODELS_BINARY,
                                 {{"filePath", file.string()}, {"speakers", 2}, {"locale", "en-US"}});
  ASSERT_TRUE(out.answer.contains("ok")) << out.answer.dump();
  const Json& t = out.answer["ok"];
  ASSERT_EQ(t["segments"].size(), 4u) << t.dump();
  const char* labels[] = {"Speaker 1", "Speaker 2", "Speaker 1", "Speaker 2"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(t["segments"][i]["speaker"], labels[i]) << t.dump();
  EXPECT_EQ(t["speakerCount"], 2);
  EXPECT_EQ(t["text"].get<std::string>().rfind("Speaker 1: ", 0), 0u) << t["text"];
  EXPECT_EQ(stages(out.progress), (std::vector<std::string>{"decoding", "preparing", "transcribing", "speakers"}));
  EXPECT_EQ(out.progress.back(), (Json{{"stage", "speakers"}, {"fraction", 1}}));
  EXPECT_TRUE(tmp_is_empty());
  // The models were verified, not deleted.
  EXPECT_TRUE(fs::exists(models / "pyannote-segmentation-3.0.onnx"));
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.status;
}

}  // namespace
}  // namespace tervanholt::test
