// The road through the real program's headless front: a recording encoded by
// our encoder into the recordings folder, "transcribe_recording", the worker
// child on PocketSphinx (and sherpa-onnx with the tiny models for two
// speakers), the transcript and the progress back on the call's channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "audio/opus_encoder.h"
#include "base/fd.h"
#include "base/json.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/program_env.h"
#include "transcribe/models.h"
#include "worker_rig.h"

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

// `speech` again and again, each time followed by a second of silence, until
// at least `seconds` of audio.
std::vector<float> repeated(const std::vector<float>& speech, double seconds) {
  std::vector<float> out;
  while (static_cast<double>(out.size()) < seconds * 16000) {
    out.insert(out.end(), speech.begin(), speech.end());
    out.insert(out.end(), 16000, 0.0f);
  }
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether the file exists and some live process holds its lock.
bool held(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

class Road : public ::testing::Test {
 protected:
  fs::path recordings() const { return env_.recordings(); }
  fs::path private_mode() const { return env_.private_mode(); }
  fs::path tmp() const { return transcribe::tmp_dir(private_mode()); }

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

  // The program's environment for these runs: its own HOME, XDG folders,
  // sound server and bus, the headless front, and English unless `extra`
  // says otherwise.
  std::map<std::string, std::string> program_env(const std::map<std::string, std::string>& extra = {}) const {
    auto env = env_.env();
    env["TERVANHOLT_SHELL"] = "headless";
    env.erase("LC_ALL");
    env.erase("LC_MESSAGES");
    env["LANG"] = "C.UTF-8";
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Starts the program and sends one "transcribe_recording"; its input stays
  // open until finish().
  std::unique_ptr<test_support::ChildProcess> start(const std::string& program, Json args,
                                                    const std::map<std::string, std::string>& env) {
    auto child = test_support::ChildProcess::spawn(program, {}, env);
    if (!child) {
      ADD_FAILURE() << "the program did not start";
      return child;
    }
    args["onProgress"] = {{"channel", std::uint64_t{5}}};
    EXPECT_TRUE(child->write_line(Json{{"id", 1}, {"cmd", "transcribe_recording"}, {"args", args}}.dump()));
    return child;
  }

  // The answer, the progress messages of its channel in order, and the
  // program's exit status once its input is closed.
  static Outcome finish(test_support::ChildProcess& child) {
    Outcome out;
    child.close_stdin();
    while (auto line = child.read_line(std::chrono::seconds(240))) {
      const Json j = Json::parse(*line);
      if (j.contains("channel") && j["channel"] == 5) out.progress.push_back(j["message"]);
      if (j.contains("id") && j["id"] == 1) out.answer = j;
    }
    auto status = child.wait(std::chrono::seconds(60));
    if (status) out.status = *status;
    return out;
  }

  // One "transcribe_recording" through the program's front.
  Outcome transcribe(const std::string& program, Json args, const std::map<std::string, std::string>& extra = {}) {
    auto child = start(program, std::move(args), program_env(extra));
    if (!child) return {};
    return finish(*child);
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

  std::vector<fs::path> wav_files() const { return wav_files_in(tmp()); }

  bool tmp_is_empty() const {
    std::error_code ec;
    return fs::is_empty(tmp(), ec) || !fs::exists(tmp());
  }

  test_support::ProgramEnv env_;
};

TEST_F(Road, OneSpeakerGoForwardTenMeters) {
  REQUIRE_PROGRAM_ENV(env_);
  const fs::path file = record(goforward(), "recording_1700000000.ogg");
  // Folders an older build made for everyone to enter are narrowed.
  fs::create_directories(tmp());
  fs::permissions(private_mode(), fs::perms(0755));
  fs::permissions(tmp(), fs::perms(0755));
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
  EXPECT_EQ(mode_of(private_mode()), 0700u);
  EXPECT_EQ(mode_of(tmp()), 0700u);
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.status;
}

TEST_F(Road, TwoSpeakersTakingTurnsWithTheTinyModels) {
  REQUIRE_PROGRAM_ENV(env_);
  const fs::path file = record(dialog(), "recording_1700000100.ogg");
  const fs::path models = transcribe::models_dir(private_mode());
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

// The refusal reads as one sentence, whether the language was asked for or
// came from the desktop, after the worker's line and the parent's rebuilding.
TEST_F(Road, ALanguageTheComputerCannotTranscribeIsSaidOnce) {
  REQUIRE_PROGRAM_ENV(env_);
  const fs::path file = record(goforward(), "recording_1700000200.ogg");
  const struct {
    const char* name;
    Json locale;  // null: no "locale" argument
    const char* lang;
    const char* message;
  } cases[] = {
      {"asked for", "fr-FR", "C.UTF-8", "This computer can't transcribe fr-FR on the device"},
      {"the desktop's, empty locale", "", "fr_FR.UTF-8", "This computer can't transcribe fr_FR on the device"},
      {"the desktop's, no locale", nullptr, "de_DE.UTF-8", "This computer can't transcribe de_DE on the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = {{"filePath", file.string()}, {"speakers", 1}};
    if (!c.locale.is_null()) args["locale"] = c.locale;
    const Outcome out = transcribe(TERVANHOLT_BINARY, args, {{"LANG", c.lang}});
    EXPECT_EQ(out.answer, (Json{{"id", 1}, {"err", {{"code", "locale_unsupported"}, {"message", c.message}}}}));
    EXPECT_TRUE(tmp_is_empty());
  }
}

// Two copies of the program of one user (here with their own runtime folders,
// as from two sessions) transcribe at the same time; neither takes the
// other's WAV file.
TEST_F(Road, TwoProgramsOnOneHomeTranscribeAtOnce) {
  REQUIRE_PROGRAM_ENV(env_);
  const auto speech = repeated(goforward(), 20);
  const fs::path first = record(speech, "recording_1700000300.ogg");
  const fs::path second = record(speech, "recording_1700000400.ogg");
  auto env_a = program_env();
  auto env_b = program_env();
  env_b["XDG_RUNTIME_DIR"] = env_.home() + "/run-b";
  fs::create_directories(env_b["XDG_RUNTIME_DIR"]);
  fs::permissions(env_b["XDG_RUNTIME_DIR"], fs::perms(0700));

  auto a = start(TERVANHOLT_BINARY, {{"filePath", first.string()}, {"speakers", 1}}, env_a);
  auto b = start(TERVANHOLT_BINARY, {{"filePath", second.string()}, {"speakers", 1}}, env_b);
  ASSERT_TRUE(a && b);
  // Both jobs are under way together: their two WAV files are there at once.
  EXPECT_TRUE(test_support::eventually([&] { return wav_files().size() == 2; }, std::chrono::seconds(120)));
  auto ended_a = std::async(std::launch::async, [&] { return finish(*a); });
  const Outcome out_b = finish(*b);
  const Outcome out_a = ended_a.get();
  for (const Outcome* out : {&out_a, &out_b}) {
    ASSERT_TRUE(out->answer.contains("ok")) << out->answer.dump();
    EXPECT_NE(out->answer["ok"]["text"].get<std::string>().find("go forward ten meters"), std::string::npos);
    EXPECT_TRUE(WIFEXITED(out->status) && WEXITSTATUS(out->status) == 0) << out->status;
  }
  EXPECT_TRUE(tmp_is_empty());
}

// A program killed while it transcribes (its worker dies with it) leaves its
// WAV file behind, unlocked; the next start removes it. While the job ran the
// file and its folders were the user's alone.
TEST_F(Road, AWavLeftByAKilledProgramGoesAtTheNextStart) {
  REQUIRE_PROGRAM_ENV(env_);
  const fs::path file = record(repeated(goforward(), 60), "recording_1700000500.ogg");
  auto env = program_env();
  auto program = start(TERVANHOLT_BINARY, {{"filePath", file.string()}, {"speakers", 1}}, env);
  ASSERT_TRUE(program);
  // The job's file is locked just after it is made: it counts once it is held.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto wavs = wav_files();
        return !wavs.empty() && held(wavs.front());
      },
      std::chrono::seconds(120)));
  const fs::path wav = wav_files().front();
  EXPECT_EQ(mode_of(wav), 0600u);
  EXPECT_EQ(mode_of(tmp()), 0700u);
  EXPECT_EQ(mode_of(private_mode()), 0700u);
  program->kill(SIGKILL);
  program->wait(std::chrono::seconds(30));
  ASSERT_TRUE(test_support::eventually([&] { return !held(wav); }, std::chrono::seconds(30)));
  ASSERT_TRUE(fs::exists(wav)) << "the job ended before the kill";

  auto next = test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write_line(R"({"id":1,"cmd":"get_status"})"));
  next->close_stdin();
  while (next->read_line(std::chrono::seconds(60))) {
  }
  const auto status = next->wait(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace tervanholt::test
