/*
 * Sends the private mode commands through a headless shell to the default handlers and checks the
 * answers, the progress messages and the files left behind. The fixture replaces the program's
 * setup with a rig that has its own home folder, model table, clock and server. Downloads,
 * deletions and transcriptions exclude one another through the process-wide flags DOWNLOADING and
 * TRANSCRIBING, while DOWNLOAD_CANCEL carries a cancel to the running download, so the flags have
 * to be clear again between tests. Where the order of events matters, a test holds tasks in
 * HeldRuntime or stalls the server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "app/dispatcher.h"
#include "audio/storage_dir.h"
#include "base/error_reporter.h"
#include "commands/private_mode.h"
#include "model_rig.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/held_runtime.h"
#include "transcribe/cancel.h"

using namespace tervanholt;
using namespace tervanholt::test;
using shell::Answer;
using shell::Json;
using tervanholt::test_support::HeldRuntime;

namespace {

// The same answer is expected for a refused download and a refused deletion, also when what is
// already running is a download and not a transcription.
const Json BUSY = {{"code", "busy"}, {"message", "Another private transcription is already running"}};
const Json CANCELLED = {{"code", "cancelled"}, {"message", "Cancelled"}};

class PrivateModeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag belongs to the process, not to the fixture, so a cancel from an earlier test could
    // still be set.
    transcribe::DOWNLOAD_CANCEL() = false;
    install(rig_);
  }
  void TearDown() override {
    // The shell goes first, as its handlers use the setup and the flags that are reset next.
    shell_.reset();
    commands::transcribe::set_private_mode_setup(std::nullopt);
    transcribe::DOWNLOAD_CANCEL() = false;
    // Tests set this flag by hand, and an ASSERT that fails in between skips their own reset.
    transcribe::TRANSCRIBING() = false;
  }

  void install(const ModelRig& rig, bool supported = true) {
    // The value of supported is captured by copy, because the callback is called after install()
    // has returned.
    commands::transcribe::set_private_mode_setup(commands::transcribe::PrivateModeSetup{
        rig.private_mode(), rig.table, rig.free_space, rig.clock, rig.http, [supported] { return supported; }});
  }

  // The shell is built by the first call and reused afterwards, so a runtime passed to a later
  // call is ignored. A test that needs a HeldRuntime must pass it the first time.
  shell::HeadlessShell& shell(std::shared_ptr<shell::Runtime> runtime = std::make_shared<shell::ThreadRuntime>()) {
    if (!shell_)
      shell_ = std::make_unique<shell::HeadlessShell>(
          app::ipc_handler(std::make_shared<app::Dispatcher>(commands::default_handlers())),
          shell::Paths::from_env({{"HOME", rig_.home.path()}}), std::move(runtime));
    return *shell_;
  }

  static Json channel(std::uint64_t id) { return {{"onProgress", {{"channel", id}}}}; }

  static Answer wait(std::future<Answer>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // get() takes the answer out of the future, so wait() can be used once for each invoke().
    return f.get();
  }

  ModelRig rig_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

}  // namespace

TEST_F(PrivateModeCommands, DownloadSendsProgressOnItsChannelAndAnswersNull) {
  auto& s = shell();
  auto a = s.call("download_speaker_models", channel(7));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, Answer::Kind::Ok) << a->value;
  EXPECT_EQ(a->value, nullptr);
  EXPECT_EQ(read_file(rig_.final_file(0)), rig_.seg);
  EXPECT_EQ(read_file(rig_.final_file(1)), rig_.emb);
  EXPECT_FALSE(transcribe::DOWNLOADING().load());
  // The answer may be back before the last progress message has been recorded, so the count is
  // waited for. Six is three messages for each of the two models.
  ASSERT_TRUE(test_support::eventually([&] { return s.progress(7).size() == 6; }));
  EXPECT_EQ(s.progress(7).front(), (Json{{"modelId", "pyannote-segmentation-3.0"}, {"received", 0}, {"total", 8000}}));
  // The received count runs on across the models: 3000 bytes of the first and 5000 of the second
  // make 8000.
  EXPECT_EQ(s.progress(7).back(), (Json{{"modelId", "nemo-titanet-small"}, {"received", 8000}, {"total", 8000}}));
}

TEST_F(PrivateModeCommands, ACancelSentRightAfterTheStartIsNotLost) {
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  auto runtime = std::make_shared<HeldRuntime>();
  auto& s = shell(runtime);
  auto download = s.invoke("download_speaker_models", channel(1));
  ASSERT_TRUE(test_support::eventually([&] { return runtime->held() == 1; }));  // arrived; its task not started
  // This is answered while the download's task is still held, so the flag is set before the task
  // has run at all.
  auto cancel = s.call("cancel_model_download");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->value, nullptr);
  // The task now starts with the cancel already set. If it cleared the flag on starting, the
  // user's cancel would be lost and the download would run to its end.
  runtime->release();
  const Answer a = wait(download);
  // Taken out before the checks below, so that a failing ASSERT there does not leave this recorder
  // installed for later tests.
  base::set_error_reporter(nullptr);
  EXPECT_EQ(a.kind, Answer::Kind::Err);
  EXPECT_EQ(a.value, CANCELLED);
  EXPECT_FALSE(transcribe::DOWNLOADING().load());
  const auto crumbs = reporter->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].message, "model download failed: cancelled");
}

TEST_F(PrivateModeCommands, ACancelWithNoDownloadRunningIsForgottenByTheNextOne) {
  auto& s = shell();
  auto cancel = s.call("cancel_model_download");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->kind, Answer::Kind::Ok);
  EXPECT_EQ(cancel->value, nullptr);
  // The stale cancel has to be cleared when a new download is accepted. Together with the test
  // above, this leaves one moment for it: after acceptance and before the task runs.
  auto a = s.call("download_speaker_models", channel(1));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value, nullptr);
  EXPECT_TRUE(fs::exists(rig_.final_file(1)));
}

TEST_F(PrivateModeCommands, ASecondDownloadIsBusyAndKeepsAPendingCancelForTheFirst) {
  auto runtime = std::make_shared<HeldRuntime>();
  auto& s = shell(runtime);
  auto first = s.invoke("download_speaker_models", channel(1));
  ASSERT_TRUE(test_support::eventually([&] { return runtime->held() == 1; }));
  ASSERT_TRUE(s.call("cancel_model_download").has_value());
  auto second = s.invoke("download_speaker_models", channel(2));
  ASSERT_TRUE(test_support::eventually([&] { return runtime->held() == 2; }));
  // The second request has arrived and found the first still in place. Had it cleared the flag
  // before noticing that, the first download would no longer see its cancel.
  EXPECT_TRUE(transcribe::DOWNLOAD_CANCEL().load());
  EXPECT_TRUE(transcribe::DOWNLOADING().load());
  runtime->release();
  const Answer busy = wait(second);
  EXPECT_EQ(busy.kind, Answer::Kind::Err);
  EXPECT_EQ(busy.value, BUSY);
  const Answer cancelled = wait(first);
  EXPECT_EQ(cancelled.value, CANCELLED);
  // A refused download must not open its channel with even a first progress message.
  EXPECT_TRUE(s.progress(2).empty());
  EXPECT_FALSE(transcribe::DOWNLOADING().load());
}

TEST_F(PrivateModeCommands, ADownloadRunningMakesTheOthersBusyAtOnce) {
  // The server sends 100 bytes of the first model and then goes silent, which keeps the download
  // running for as long as the test needs.
  rig_.serve(0, {{}, Serve::StallMidBody, 100});
  auto& s = shell();
  auto first = s.invoke("download_speaker_models", channel(1));
  ASSERT_TRUE(test_support::eventually([&] { return rig_.server.stalled() == 1; }));
  // The short limit shows that the busy answer does not wait for the stalled download to end.
  auto second = s.call("download_speaker_models", channel(2), "main", std::chrono::seconds(5));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value, BUSY);
  auto removal = s.call("delete_speaker_models");
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->value, BUSY);
  // Neither refusal may cancel the download that is running.
  EXPECT_FALSE(transcribe::DOWNLOAD_CANCEL().load());
  // The server has sent its 100 bytes, but they may still be on their way:
  // a cancel before they arrive would keep fewer.
  const auto partial_size = [&] {
    // With an error code, a partial file that does not exist yet counts as 0 bytes while polling
    // instead of throwing.
    std::error_code ec;
    const auto size = fs::file_size(rig_.partial_file(0), ec);
    return ec ? 0 : size;
  };
  ASSERT_TRUE(test_support::eventually([&] { return partial_size() == 100; }));
  ASSERT_TRUE(s.call("cancel_model_download").has_value());
  EXPECT_EQ(wait(first).value, CANCELLED);
  EXPECT_EQ(partial_size(), 100u);
}

TEST_F(PrivateModeCommands, DeleteRemovesEverythingAndIsBusyWhileATranscriptionRuns) {
  auto& s = shell();
  auto nothing = s.call("delete_speaker_models");
  ASSERT_TRUE(nothing.has_value());
  // With nothing to delete the command succeeds and reports 0 freed bytes.
  EXPECT_EQ(nothing->value, 0);

  rig_.put_final(0, rig_.seg);
  rig_.put_partial(0, "abc");
  rig_.put_final(1, rig_.emb);
  rig_.put_partial(1, "de");
  transcribe::TRANSCRIBING() = true;
  auto refused = s.call("delete_speaker_models");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, Answer::Kind::Err);
  EXPECT_EQ(refused->value, BUSY);
  // A refused deletion has to leave both flags as it found them: DOWNLOADING free, so that later
  // commands are not blocked, and TRANSCRIBING still held by its owner.
  EXPECT_FALSE(transcribe::DOWNLOADING().load());
  EXPECT_TRUE(transcribe::TRANSCRIBING().load());
  EXPECT_TRUE(fs::exists(rig_.final_file(0)));
  transcribe::TRANSCRIBING() = false;

  auto removed = s.call("delete_speaker_models");
  ASSERT_TRUE(removed.has_value());
  // The answer is the number of bytes freed, partial files included: 3000 + 3 + 5000 + 2 = 8010.
  EXPECT_EQ(removed->value, 3000 + 3 + 5000 + 2);
  EXPECT_FALSE(fs::exists(rig_.final_file(0)));
  EXPECT_FALSE(fs::exists(rig_.partial_file(1)));
  EXPECT_FALSE(transcribe::DOWNLOADING().load());
  EXPECT_FALSE(transcribe::TRANSCRIBING().load());
}

TEST_F(PrivateModeCommands, StatusCreatesTheModelsFolderAndReportsTheConstantTotal) {
  ModelRig own;
  // The real table is used here because the ids, labels and sizes are checked: 5992913 + 40257283
  // = 46250196.
  own.table = transcribe::SPEAKER_MODELS();
  own.free_space->set(123456789);
  install(own, false);
  fs::create_directories(own.private_mode());
  write_file(own.private_mode() / "placeholder", "");
  ASSERT_FALSE(fs::exists(own.models()));
  transcribe::TRANSCRIBING() = true;
  auto a = shell().call("private_mode_status");
  transcribe::TRANSCRIBING() = false;
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(fs::is_directory(own.models()));
  // Comparing the dumped text fixes the field names and their order as well as the values.
  EXPECT_EQ(a->value.dump(),
            R"x({"supported":false,"models":[)x"
            R"x({"id":"pyannote-segmentation-3.0","label":"Speech segmentation (pyannote 3.0, MIT)","bytes":5992913,"installed":false,"partialBytes":0},)x"
            R"x({"id":"nemo-titanet-small","label":"Voice fingerprints (NVIDIA NeMo TitaNet small, CC BY 4.0)","bytes":40257283,"installed":false,"partialBytes":0}],)x"
            R"x("modelsInstalled":false,"modelsBytes":46250196,"freeDiskBytes":123456789,"downloading":false,"transcribing":true})x");
  // Resolving the canonical path needs an existing folder, so the models folder has to be made
  // before free space is asked for.
  EXPECT_EQ(own.free_space->asked().back(), fs::canonical(own.models()));

  // A partial file shows, installed stays false; a folder that cannot be made gives null.
  write_file(own.models() / "nemo-titanet-small.onnx.partial", std::string(1000, 'x'));
  auto b = shell().call("private_mode_status");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->value["models"][1]["partialBytes"], 1000);
  EXPECT_EQ(b->value["models"][1]["installed"], false);
  fs::remove_all(own.private_mode());
  write_file(own.private_mode(), "a file where the folder belongs");
  auto c = shell().call("private_mode_status");
  ASSERT_TRUE(c.has_value());
  // The free space becomes null because there is no folder to measure, but the command still
  // succeeds. The total comes from the table and stays the same.
  EXPECT_EQ(c->value["freeDiskBytes"], nullptr);
  EXPECT_EQ(c->value["modelsBytes"], 46250196);
}

TEST_F(PrivateModeCommands, TheProgramsOwnSetupUsesThePrivateFolderBesideTheRecordings) {
  commands::transcribe::set_private_mode_setup(std::nullopt);
  // The program's folders follow HOME and XDG_DATA_HOME: both point into
  // this test's home while it runs.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* old = std::getenv(name);
    // An unset variable is kept apart from an empty one, so that it is unset again afterwards and
    // not left as "".
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv("HOME", rig_.home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (rig_.home.path() + "/.local/share").c_str(), 1);
  const fs::path recordings = audio::storage_dir();
  const fs::path private_mode = transcribe::private_mode_dir();
  fs::create_directories(private_mode);
  // Deliberately wider than allowed: the status command has to narrow an existing folder to 0700,
  // not just create new ones that way.
  fs::permissions(private_mode, fs::perms(0755));
  auto a = shell().call("private_mode_status");
  // Zeroed first, so that a failed stat() shows up as mode 0 and fails the checks below.
  struct stat folder {};
  struct stat models {};
  ::stat(private_mode.c_str(), &folder);
  ::stat(transcribe::models_dir(private_mode).c_str(), &models);
  // The environment is restored before the first ASSERT, which could otherwise leave later tests
  // running in this test's home.
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  EXPECT_EQ(recordings, rig_.home.recordings());
  EXPECT_EQ(private_mode, rig_.home.private_mode());
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(S_ISDIR(models.st_mode));
  EXPECT_EQ(models.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(a->value["modelsBytes"], 46250196);
  EXPECT_TRUE(a->value["freeDiskBytes"].is_number_unsigned());
  // A default build knows what to check both downloads against.
  for (const auto& model : transcribe::SPEAKER_MODELS()) EXPECT_TRUE(transcribe::is_sha256_text(model.sha256)) << model.id;
}
