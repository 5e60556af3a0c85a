// "transcribe_recording" and "cancel_transcription" through the dispatcher,
// with this executable's scripted worker as the child.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "base/error_reporter.h"
#include "base/json.h"
#include "commands/private_mode.h"
#include "scripted_worker.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/held_runtime.h"
#include "transcribe/cancel.h"
#include "worker_rig.h"

namespace tervanholt::test {
namespace {

using base::Json;
using shell::Answer;
using test_support::HeldRuntime;

// Sends the private transcription commands through a headless shell and the dispatcher, with a
// scripted child process doing the work. The scenario name travels in the locale argument,
// progress comes back on channel 1, and the answer arrives directly from call or through the
// future from invoke. The command setup, error reporter, running flag and cancel slot are shared
// by the whole process, so the fixture installs the first two for each test and checks at the end
// that the other two are clear. Tests that act during a run first wait until it has visibly begun.
const Json BUSY = {{"code", "busy"}, {"message", "Another private transcription is already running"}};
const Json CANCELLED = {{"code", "cancelled"}, {"message", "Cancelled"}};
const Json NOT_A_RECORDING = {{"code", "not_a_recording"},
                              {"message", "Only recordings made by Tervanholt can be transcribed privately"}};

class TranscribeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_error_reporter(reporter_);
    install(true);
  }
  void TearDown() override {
    // The shell goes first, so the reporter and the setup are still in place while it shuts down.
    shell_.reset();
    base::set_error_reporter(nullptr);
    commands::transcribe::set_private_mode_setup(std::nullopt);
    // A test that leaves a transcription running fails here, before it can make the next test's
    // request busy.
    EXPECT_FALSE(transcribe::TRANSCRIBING().load());
    auto& slot = transcribe::TRANSCRIBE_CANCEL();
    // The signal is shared between threads, so it is read under the slot's own mutex.
    std::lock_guard lock(slot.mutex);
    EXPECT_FALSE(slot.signal);
  }

  // Two small models; `installed` puts both in place with their sizes.
  void install(bool supported, bool installed = false) {
    // The sizes 3 and 5 are the lengths of "abc" and "abcde", the contents written below when the
    // models are to be installed.
    std::vector<transcribe::SpeakerModel> table = {{"seg", "seg.onnx", "https://x/seg", "", "Seg", 3},
                                                   {"emb", "emb.onnx", "https://x/emb", "", "Emb", 5}};
    if (installed) {
      const fs::path models = transcribe::models_dir(home_.private_mode());
      fs::create_directories(models);
      std::ofstream(models / "seg.onnx") << "abc";
      std::ofstream(models / "emb.onnx") << "abcde";
    }
    // Each call replaces the whole setup, so a test can call install again halfway through, even
    // after the shell exists. Model files from an earlier call stay on disk.
    commands::transcribe::set_private_mode_setup(commands::transcribe::PrivateModeSetup{
        home_.private_mode(), table, nullptr, base::system_clock(), {}, [supported] { return supported; }});
  }

  // Builds the shell on first use and returns the same one afterwards. The runtime counts on that
  // first call alone, so a test with its own runtime must pass it there.
  shell::HeadlessShell& shell(std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::ThreadRuntime>()) {
    if (!shell_)
      shell_ = std::make_unique<shell::HeadlessShell>(
          app::ipc_handler(std::make_shared<app::Dispatcher>(commands::default_handlers())),
          shell::Paths::from_env({{"HOME", home_.root().string()}}), std::move(runtime));
    return *shell_;
  }

  // Speakers is a Json value so that a test can send any number as the front end would. Channel 1
  // is the one that the tests read with progress(1).
  Json args(const std::string& scenario, Json speakers = 1, std::optional<fs::path> file = std::nullopt) const {
    return {{"filePath", (file ? *file : home_.recording()).string()},
            {"speakers", speakers},
            {"locale", scenario},
            {"onProgress", {{"channel", std::uint64_t{1}}}}};
  }

  // Takes the answer out of the future, so a given future can be passed here once.
  static Answer wait(std::future<Answer>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }

  // Keeps just the message texts of the reporter that SetUp installed, for comparison with a plain
  // list.
  std::vector<std::string> crumbs() const {
    std::vector<std::string> out;
    for (const auto& b : reporter_->breadcrumbs()) out.push_back(b.message);
    return out;
  }

  WorkerHome home_;
  std::shared_ptr<base::RecordingErrorReporter> reporter_ = std::make_shared<base::RecordingErrorReporter>();
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(TranscribeCommand, AnswersTheTranscriptAndForwardsEveryProgressLine) {
  auto& s = shell();
  auto a = s.call("transcribe_recording", args("done"));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->kind, Answer::Kind::Ok) << a->value;
  EXPECT_EQ(a->value, transcribe::to_json(scripted_transcript()));
  // Progress is polled for, not taken to be complete as soon as the answer is back.
  ASSERT_TRUE(test_support::eventually([&] { return s.progress(1).size() == 3; }));
  // The forwarded objects hold stage and fraction without the "type" key of the child's own lines.
  EXPECT_EQ(s.progress(1), (std::vector<Json>{{{"stage", "decoding"}, {"fraction", 0}},
                                              {{"stage", "decoding"}, {"fraction", 1}},
                                              {{"stage", "transcribing"}, {"fraction", 0.5}}}));
  EXPECT_TRUE(crumbs().empty());
}

TEST_F(TranscribeCommand, ChildFailuresAnswerCodeAndMessageAndLeaveABreadcrumb) {
  auto a = shell().call("transcribe_recording", args("silent-exit-1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Answer::Kind::Err);
  // The exit status goes into the message for the user; the breadcrumb names only the code.
  EXPECT_EQ(a->value, (Json{{"code", "engine_crashed"},
                            {"message", "The transcription process stopped unexpectedly: exit status: 1"}}));
  EXPECT_EQ(crumbs(), (std::vector<std::string>{"private transcription failed: engine_crashed"}));
}

TEST_F(TranscribeCommand, SpeakersAreClampedBeforeTheChildStarts) {
  // Cases with more than one speaker are refused unless the models are in place.
  install(true, true);
  const struct {
    Json given;
    const char* passed;
  } cases[] = {{0, "1"}, {1, "1"}, {4, "4"}, {42, "10"}};
  // Both ends are covered: 0 is raised to 1, 42 is lowered to 10, and 1 and 4 pass unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    auto a = shell().call("transcribe_recording", args("report-start", c.given));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->kind, Answer::Kind::Ok) << a->value;
    // In this scenario the transcript text is itself JSON that holds the arguments the child
    // received.
    const Json report = Json::parse(a->value["text"].get<std::string>());
    // The order is switch, --audio, path, --speakers, count, so index 4 is the count and index 2
    // the path.
    EXPECT_EQ(report["args"][4], c.passed);
    // The child gets the path with its links resolved, so the expected value is made canonical
    // too; a temporary folder may itself lie behind a link.
    EXPECT_EQ(report["args"][2], fs::canonical(home_.recording()).string());
  }
}

TEST_F(TranscribeCommand, RefusalsBeforeTheStartLeaveNoBreadcrumb) {
  // The file exists and has the right extension, so its place outside the recordings folder is
  // what gets it refused.
  fs::create_directories(home_.root() / "elsewhere");
  std::ofstream(home_.root() / "elsewhere" / "x.ogg") << "x";
  auto a = shell().call("transcribe_recording", args("done", 1, home_.root() / "elsewhere" / "x.ogg"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, NOT_A_RECORDING);

  // SetUp listed the models without installing them, which is enough to refuse two speakers.
  a = shell().call("transcribe_recording", args("done", 2));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value,
            (Json{{"code", "model_missing"}, {"message", "The speaker models are not downloaded yet"}}));

  // With the models now in place, the missing recogniser is the one reason left to refuse.
  install(false, true);
  a = shell().call("transcribe_recording", args("done", 2));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, (Json{{"code", "unavailable"}, {"message", "Private mode needs the on-device speech recognizer and its English model on this computer"}}));
  EXPECT_TRUE(crumbs().empty());
}

TEST_F(TranscribeCommand, OfTwoConcurrentRequestsExactlyOneIsBusyAndACancelEndsTheOther) {
  auto& s = shell();
  // invoke returns without waiting. Either request may claim the slot, so the test works out below
  // which of them did.
  auto first = s.invoke("transcribe_recording", args("hang-decoding"));
  auto second = s.invoke("transcribe_recording", args("hang-decoding"));
  // Both requests report on channel 1, so a first line proves that one child is running but not
  // whose it is.
  ASSERT_TRUE(test_support::eventually([&] { return !s.progress(1).empty(); }, std::chrono::seconds(30)));
  // The busy one answers at once; the running one does not.
  std::future<Answer>* running = nullptr;
  Answer busy;
  // If the second request is still waiting after ten seconds it must be the running one, and the
  // first must already hold its refusal.
  if (second.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    busy = second.get();
    running = &first;
  } else {
    ASSERT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    busy = first.get();
    running = &second;
  }
  EXPECT_EQ(busy.value, BUSY);
  // The refused request must not clear the flag, which belongs to the one still running.
  EXPECT_TRUE(transcribe::TRANSCRIBING().load());
  // A refused file while it runs does not disturb it either.
  fs::create_directories(home_.recordings() / "folder.ogg");
  // A folder with a recording's name in the right place is still no recording. The answer is not
  // BUSY, so the file is judged before the running flag.
  auto refused = s.call("transcribe_recording", args("done", 1, home_.recordings() / "folder.ogg"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, NOT_A_RECORDING);
  EXPECT_TRUE(transcribe::TRANSCRIBING().load());

  auto cancel = s.call("cancel_transcription");
  ASSERT_TRUE(cancel);
  // The cancel command itself answers null; the cancelled outcome goes to the transcription's own
  // future.
  EXPECT_EQ(cancel->value, nullptr);
  const Answer ended = wait(*running);
  EXPECT_EQ(ended.value, CANCELLED);
  // Checked without polling: the flag must be clear and the WAV gone by the time the answer is
  // delivered.
  EXPECT_FALSE(transcribe::TRANSCRIBING().load());
  EXPECT_TRUE(home_.wav_files().empty());
  // One breadcrumb in total, so neither the busy request nor the refused folder left one.
  EXPECT_EQ(crumbs(), (std::vector<std::string>{"private transcription failed: cancelled"}));

  // The slot is free again.
  auto next = s.call("transcribe_recording", args("done"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Answer::Kind::Ok) << next->value;
}

TEST_F(TranscribeCommand, ACancelSentBeforeTheTaskStartsIsNotLost) {
  // This runtime holds tasks back until release, which fixes the order that would otherwise be a
  // race: request, cancel, start.
  auto runtime = std::make_shared<HeldRuntime>();
  auto& s = shell(runtime);
  auto transcription = s.invoke("transcribe_recording", args("hang-decoding"));
  ASSERT_TRUE(test_support::eventually([&] { return runtime->held() == 1; }));  // arrived; task not started
  auto cancel = s.call("cancel_transcription");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->value, nullptr);
  runtime->release();
  const Answer a = wait(transcription);
  // The cancel came while the task was still held, so it had to be remembered until the task ran.
  EXPECT_EQ(a.value, CANCELLED);
  EXPECT_EQ(crumbs(), (std::vector<std::string>{"private transcription failed: cancelled"}));
}

TEST_F(TranscribeCommand, ACancelWithNothingRunningIsForgotten) {
  auto& s = shell();
  auto cancel = s.call("cancel_transcription");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->value, nullptr);
  // The counterpart of the test above: no request had arrived, so the earlier cancel must not end
  // this one.
  auto a = s.call("transcribe_recording", args("done"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Answer::Kind::Ok) << a->value;
}

TEST_F(TranscribeCommand, ModelsCannotBeDeletedWhileATranscriptionRuns) {
  auto& s = shell();
  auto running = s.invoke("transcribe_recording", args("hang-decoding"));
  // Waiting for a progress line makes sure the transcription is under way before the delete is
  // tried.
  ASSERT_TRUE(test_support::eventually([&] { return !s.progress(1).empty(); }, std::chrono::seconds(30)));
  auto del = s.call("delete_speaker_models");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->value, BUSY);
  // Ends the run so that TearDown finds the flag and the cancel slot clear.
  ASSERT_TRUE(s.call("cancel_transcription"));
  EXPECT_EQ(wait(running).value, CANCELLED);
}

}  // namespace
}  // namespace tervanholt::test
