// The child's steps, run in-process with a scripted recogniser and diarizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/opus_encoder.h"
#include "base/fd.h"
#include "base/json.h"
#include "support/process.h"
#include "transcribe/sha256_file.h"
#include "transcribe/worker.h"
#include "transcribe/worker_message.h"

namespace tervanholt::test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using transcribe::RawSegment;
using transcribe::SpeakerTurn;
using transcribe::SpeechTranscript;
using transcribe::TranscribeError;
using transcribe::Word;

// Runs the worker's steps inside the test process through run_from_args and checks the JSON lines
// printed, the exit code and the files left behind. The fixture's setup_ carries two lambdas in
// place of the speech recogniser and the diarizer. They take their scripted results from fixture
// fields and write what they were handed into other fields, which the tests read once the run is
// over. The audio is a real Opus recording, so decoding is not scripted. A test has to set the
// scripted fields, models and folders before it calls run.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// 0.5 s of a tone, as the recorder writes it.
std::vector<std::uint8_t> recording_bytes() {
  // At the encoder's 16000 Hz, 8000 samples make the half second. A step of 0.05 radians per
  // sample is a tone of about 127 Hz.
  std::vector<float> samples(8000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  audio::OggOpusEncoder encoder(16000, 1);
  EXPECT_TRUE(encoder.encode(samples));
  return encoder.finalize().value();
}

class Child : public ::testing::Test {
 protected:
  void SetUp() override {
    // This sets the path without creating the folder, so a test that needs it to exist beforehand
    // makes it itself.
    private_mode_ = fs::path(home_.path()) / "private-mode";
    audio_ = fs::path(home_.path()) / "meeting.ogg";
    const auto bytes = recording_bytes();
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a test reads it.
    std::ofstream(audio_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    setup_.private_mode = private_mode_;
    setup_.speech_available = [] { return true; };
    // The facts about the WAV are gathered during the call, because the worker has deleted the
    // file by the time run returns.
    setup_.transcribe = [this](const fs::path& wav, const std::optional<std::string>& locale, std::FILE* out) {
      heard_wav_ = wav;
      heard_wav_size_ = fs::file_size(wav);
      struct stat st {};
      // The mask drops the file type bits, which leaves a value that compares directly with 0600.
      if (::stat(wav.c_str(), &st) == 0) heard_wav_mode_ = st.st_mode & 07777;
      // An flock lock belongs to one opening of a file, so a second open conflicts with the
      // worker's lock even in the same process. LOCK_NB makes the attempt fail at once instead of
      // hanging the test. A failed open counts as not locked.
      base::UniqueFd probe(::open(wav.c_str(), O_RDONLY | O_CLOEXEC));
      heard_wav_locked_ = probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0;
      heard_locale_ = locale;
      // This line goes out before the scripted error is looked at, so failing runs contain it too.
      transcribe::emit_progress("transcribing", 0.5, out);
      if (recogniser_error_) return std::expected<SpeechTranscript, TranscribeError>(std::unexpected(*recogniser_error_));
      return std::expected<SpeechTranscript, TranscribeError>(SpeechTranscript{segments_, "en-US"});
    };
    setup_.diarize = [this](std::span<const float> samples, const fs::path& seg, const fs::path& emb,
                            std::uint32_t speakers) -> std::expected<std::vector<SpeakerTurn>, TranscribeError> {
      // Recorded ahead of the scripted error, so a failing diarizer still leaves proof that it was
      // called.
      diarized_ = {samples.size(), seg, emb, speakers};
      if (diarizer_error_) return std::unexpected(*diarizer_error_);
      return turns_;
    };
  }

  // Installs two small models with their digests; `bad` spoils the second.
  void install_models(bool bad = false) {
    const fs::path models = transcribe::models_dir(private_mode_);
    fs::create_directories(models);
    std::ofstream(models / "seg.onnx") << "segmentation";
    std::ofstream(models / "emb.onnx") << "embedding";
    // The digests are taken from the files just written, so they match by construction. 12 and 9
    // are the byte lengths of "segmentation" and "embedding".
    setup_.models = {{"seg", "seg.onnx", "https://x/s", transcribe::sha256_file(models / "seg.onnx").value(), "S", 12},
                     {"emb", "emb.onnx", "https://x/e", transcribe::sha256_file(models / "emb.onnx").value(), "E", 9}};
    // The file on disk stays as written and the expected digest changes, so the mismatch appears
    // when the worker compares the two.
    if (bad) setup_.models[1].sha256 = std::string(64, '0');
  }

  // What one run gave: the return value of run_from_args and its output, one parsed JSON value per
  // line.
  struct Ran {
    int code;
    std::vector<Json> lines;
  };

  // Puts the program name and the worker switch in front of the given flags, runs the worker to
  // its end, then reads its output back from a temporary file.
  Ran run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"tervanholt", "--transcribe-worker"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<std::FILE, FileClose> out(std::tmpfile());
    Ran ran{transcribe::run_from_args(args, setup_, out.get()), {}};
    // The worker left the position at the end of the file. A C stream also needs a repositioning
    // call between writing and reading.
    std::rewind(out.get());
    // A line has to fit in 65535 characters, its newline included, to be parsed in one piece.
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, out.get())) ran.lines.push_back(Json::parse(buffer));
    return ran;
  }
  Ran run_job(std::uint32_t speakers = 1) {
    return run({"--audio", audio_.string(), "--speakers", std::to_string(speakers)});
  }

  // Tests compare the whole object, so an extra or missing key in the worker's line fails them as
  // well as a wrong value.
  static Json progress(const char* stage, double fraction) {
    return {{"type", "progress"}, {"stage", stage}, {"fraction", fraction}};
  }
  static Json error(const char* code, const std::string& message) {
    return {{"type", "error"}, {"code", code}, {"message", message}};
  }
  // Lists bare file names. The error code makes a missing folder give an empty list instead of an
  // exception, and sorting is needed because directory order is unspecified.
  std::vector<fs::path> tmp_entries() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(transcribe::tmp_dir(private_mode_), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempHome home_;
  fs::path private_mode_;
  fs::path audio_;
  transcribe::WorkerSetup setup_;
  // The texts start with a space and the middle segment is blank. The worker is expected to trim
  // the first kind and drop the second, so three segments go in and two come out.
  std::vector<RawSegment> segments_ = {
      {0.0, 1.0, " hello there", {{0.1, 0.4, " hello"}, {0.5, 0.9, " there"}}},
      {1.2, 2.0, "   ", {}},
      {2.0, 3.0, " general kenobi", {{2.1, 2.5, " general"}, {2.6, 2.9, " kenobi"}}},
  };
  std::vector<SpeakerTurn> turns_;
  // While unset, the scripted recogniser succeeds with segments_; the diarizer's field below works
  // the same way with turns_.
  std::optional<TranscribeError> recogniser_error_;
  std::optional<TranscribeError> diarizer_error_;
  fs::path heard_wav_;
  // Starts at zero, like the mode below, so the checks on them fail if the recogniser was not
  // called.
  std::uintmax_t heard_wav_size_ = 0;
  mode_t heard_wav_mode_ = 0;
  bool heard_wav_locked_ = false;
  // The optional keeps "no locale given" apart from an empty locale.
  std::optional<std::string> heard_locale_;
  struct Diarized {
    std::size_t samples = 0;
    fs::path segmentation, embedding;
    std::uint32_t speakers = 0;
  };
  // Stays unset until the diarizer is called, which lets a test prove that it did not run.
  std::optional<Diarized> diarized_;
};

TEST_F(Child, OneSpeakerRunsEveryStepAndLeavesNoWav) {
  const fs::path tmp = transcribe::tmp_dir(private_mode_);
  fs::create_directories(tmp);
  // Both folders start out open to others, so the 0700 checks at the end show that the worker
  // tightens folders that already exist.
  fs::permissions(private_mode_, fs::perms(0755));
  fs::permissions(tmp, fs::perms(0755));
  // Of these, left.wav alone should be swept away. KEEP.WAV differs in letter case, ".wav" is a
  // bare name with no extension, notes.txt is another type and held.wav is locked below.
  for (const char* name : {"left.wav", "KEEP.WAV", ".wav", "notes.txt", "held.wav"}) std::ofstream(tmp / name) << "x";
  // Another program's job holds its file.
  base::UniqueFd held(::open((tmp / "held.wav").c_str(), O_RDONLY | O_CLOEXEC));
  // The lock lasts until held goes out of scope at the end of the test, so it covers both the
  // sweep and the final listing.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // With no umask to strip bits, the 0600 seen later has to come from the worker itself. The mask
  // is process-wide, so it is put back before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  const Ran ran = run({"--audio", audio_.string(), "--speakers", "1", "--locale", ""});
  ::umask(old_mask);
  ASSERT_EQ(ran.code, 0) << ran.lines.back();
  ASSERT_EQ(ran.lines.size(), 4u);
  EXPECT_EQ(ran.lines[0], progress("decoding", 0));
  EXPECT_EQ(ran.lines[1], progress("decoding", 1));
  EXPECT_EQ(ran.lines[2], progress("transcribing", 0.5));
  const Json& done = ran.lines[3];
  ASSERT_EQ(done["type"], "done");
  const Json& t = done["transcript"];
  // The blank segment leaves no trace, and with one speaker the text carries no speaker names.
  EXPECT_EQ(t["text"], "hello there\n\ngeneral kenobi");
  ASSERT_EQ(t["segments"].size(), 2u);
  EXPECT_EQ(t["segments"][0], (Json{{"start", 0.0}, {"end", 1.0}, {"text", "hello there"}, {"speaker", "Speaker 1"}}));
  EXPECT_EQ(t["segments"][1]["speaker"], "Speaker 1");
  EXPECT_EQ(t["engine"], "apple-speech");
  EXPECT_EQ(t["locale"], "en-US");
  EXPECT_EQ(t["speakerCount"], 1);
  // The recogniser got the fresh WAV of all the decoded samples.
  const double samples = t["durationSeconds"].get<double>() * 16000;
  // A 44-byte header is followed by two bytes per sample, so 8000 samples would make 16044 bytes.
  EXPECT_EQ(heard_wav_size_, static_cast<std::uintmax_t>(44 + 2 * samples));
  EXPECT_EQ(heard_wav_.parent_path(), transcribe::tmp_dir(private_mode_));
  EXPECT_EQ(heard_wav_.extension(), ".wav");
  // The job's WAV is private and held while the recogniser reads it.
  EXPECT_EQ(heard_wav_mode_, 0600u);
  EXPECT_TRUE(heard_wav_locked_);
  EXPECT_EQ(heard_locale_, std::optional<std::string>(""));
  // One speaker: the models are never looked at, the diarizer never runs.
  EXPECT_FALSE(diarized_);
  // left.wav is gone and so is the job's own WAV. Capital letters sort before small ones, hence
  // the position of KEEP.WAV.
  EXPECT_EQ(tmp_entries(), (std::vector<fs::path>{".wav", "KEEP.WAV", "held.wav", "notes.txt"}));
  EXPECT_EQ(fs::status(private_mode_).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(tmp).permissions(), fs::perms(0700));
}

TEST_F(Child, TwoSpeakersAreToldApartAfterTheRecogniser) {
  install_models();
  // The diarizer's ids need not start at 1 or be in order. Id 7 covers the words from 0.1 to 0.9 s
  // and becomes Speaker 1; id 3 covers those from 2.1 to 2.9 s and becomes Speaker 2.
  turns_ = {{0.0, 1.5, 7}, {1.5, 3.0, 3}};
  // Three speakers are asked for but the turns hold two, so the transcript must count those found,
  // while the diarizer still receives 3.
  const Ran ran = run_job(3);
  ASSERT_EQ(ran.code, 0) << ran.lines.back();
  // The three progress lines of a one-speaker run, two for the speakers step, then the done line.
  ASSERT_EQ(ran.lines.size(), 6u);
  EXPECT_EQ(ran.lines[3], progress("speakers", 0));
  EXPECT_EQ(ran.lines[4], progress("speakers", 1));
  const Json& t = ran.lines[5]["transcript"];
  EXPECT_EQ(t["speakerCount"], 2);
  EXPECT_EQ(t["text"], "Speaker 1: hello there\n\nSpeaker 2: general kenobi");
  ASSERT_TRUE(diarized_);
  EXPECT_EQ(diarized_->speakers, 3u);
  EXPECT_EQ(diarized_->segmentation, transcribe::models_dir(private_mode_) / "seg.onnx");
  EXPECT_EQ(diarized_->embedding, transcribe::models_dir(private_mode_) / "emb.onnx");
  EXPECT_DOUBLE_EQ(static_cast<double>(diarized_->samples), t["durationSeconds"].get<double>() * 16000);
}

// The blocks share one fixture and their order matters: the missing-models case has to run before
// install_models.
TEST_F(Child, FailuresEndWithOneErrorLineAndTheirExitCode) {
  {
    SCOPED_TRACE("unreadable arguments");
    // Bad arguments give exit code 2, while the failures below give 1.
    const Ran ran = run({"--audio"});
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.lines, (std::vector<Json>{error("engine", "--audio needs a value")}));
  }
  {
    SCOPED_TRACE("no recogniser");
    setup_.speech_available = [] { return false; };
    const Ran ran = run_job();
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.lines, (std::vector<Json>{error("unavailable", "Private mode needs the on-device speech recognizer and its English model on this computer")}));
    // Restored because the blocks below need to get past this check.
    setup_.speech_available = [] { return true; };
  }
  {
    SCOPED_TRACE("models missing: refused before any audio is read");
    // The audio path does not exist either, so a model error shows that the models are checked
    // first.
    const Ran ran = run({"--audio", "/nonexistent.ogg", "--speakers", "2"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.lines, (std::vector<Json>{error("model_missing", "The speaker models are not downloaded yet")}));
  }
  {
    SCOPED_TRACE("a model with a wrong digest is deleted");
    install_models(true);
    const Ran ran = run_job(2);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.lines, (std::vector<Json>{error(
                             "hash_mismatch", "The downloaded file did not match its checksum, so it was deleted")}));
    EXPECT_FALSE(fs::exists(transcribe::models_dir(private_mode_) / "emb.onnx"));
  }
  {
    SCOPED_TRACE("file missing");
    // Without --speakers the job has one speaker, so the spoiled model table from the block above
    // plays no part. The first progress line comes out before the missing file is noticed.
    const Ran ran = run({"--audio", (fs::path(home_.path()) / "gone.ogg").string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.lines, (std::vector<Json>{progress("decoding", 0),
                                            error("io", "No such file or directory (os error 2)")}));
  }
  {
    SCOPED_TRACE("not a recording");
    std::ofstream(fs::path(home_.path()) / "junk.ogg") << "definitely not ogg";
    const Ran ran = run({"--audio", (fs::path(home_.path()) / "junk.ogg").string()});
    EXPECT_EQ(ran.code, 1);
    ASSERT_EQ(ran.lines.size(), 2u);
    EXPECT_EQ(ran.lines[1]["code"], "decode");
    // Only the start of the message is compared; the rest is left open, and is printed if the
    // check fails.
    EXPECT_EQ(ran.lines[1]["message"].get<std::string>().rfind("not an Ogg stream: ", 0), 0u) << ran.lines[1];
  }
}

TEST_F(Child, ARecogniserFailureStillDeletesTheWav) {
  recogniser_error_ = TranscribeError::with_detail(TranscribeError::Kind::LocaleUnsupported, "xx");
  const Ran ran = run({"--audio", audio_.string(), "--locale", "xx"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.lines.back(), error("locale_unsupported", "xx"));
  // A recorded path proves that the WAV had been made, so the empty folder below means it was
  // deleted.
  EXPECT_FALSE(heard_wav_.empty());
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(Child, ADiarizerFailureIsAnEngineError) {
  install_models();
  diarizer_error_ = TranscribeError::engine("telling the speakers apart failed");
  const Ran ran = run_job(2);
  EXPECT_EQ(ran.code, 1);
  // The last line before the error is the start of the speakers step, so no completion line was
  // printed for it.
  EXPECT_EQ(ran.lines[ran.lines.size() - 2], progress("speakers", 0));
  EXPECT_EQ(ran.lines.back(), error("engine", "telling the speakers apart failed"));
}

TEST_F(Child, ATmpFolderThatCannotBeMadeIsAnIoError) {
  // The parent folder must exist so that a plain file can be put where the tmp folder belongs.
  fs::create_directories(private_mode_);
  std::ofstream(transcribe::tmp_dir(private_mode_)) << "a file where the folder goes";
  const Ran ran = run_job();
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.lines.back()["code"], "io");
  // The job stopped before the recogniser was called.
  EXPECT_TRUE(heard_wav_.empty());
}

}  // namespace
}  // namespace tervanholt::test
