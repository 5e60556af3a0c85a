// The parent side of the worker protocol against scripted children.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <future>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "scripted_worker.h"
#include "support/eventually.h"
#include "support/process.h"
#include "transcribe/worker_parent.h"
#include "worker_rig.h"

namespace tervanholt::test {
namespace {

using transcribe::CancelSignal;
using transcribe::Job;
using transcribe::TranscribeError;
using Kind = TranscribeError::Kind;

// Each test runs a real child process, playing a scripted scenario, through run_worker and checks
// the result, the progress seen or what is left on disk. The fixture holds the home folder, the
// cancel signal and the progress log that a run shares with its test. Tests that must act during a
// run start it on another thread, wait for the first progress message as a sign that the child is
// under way, and then notify the signal. The orphan tests spawn this executable directly, because
// there a parent has to die or be the wrong one.
class Parent : public ::testing::Test {
 protected:
  std::expected<transcribe::LocalTranscript, TranscribeError> run(const std::string& scenario) {
    // The scenario name travels in the job's locale field, which reaches the child as its --locale
    // argument. The progress log is passed by reference so that the test reads the same object the
    // run fills.
    return transcribe::run_worker(Job{home_.recording(), scenario, 1}, {transcribe::SELF_EXE, home_.tmp()}, cancel_,
                                  std::ref(progress_));
  }
  WorkerHome home_;
  CancelSignal cancel_;
  ProgressLog progress_;
};

TEST_F(Parent, DoneLineGivesTheTranscriptAndProgressArrivesInOrder) {
  auto r = run("done");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, scripted_transcript());
  const auto seen = progress_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (transcribe::WorkerMessage::Progress{"decoding", 0}));
  EXPECT_EQ(seen[1], (transcribe::WorkerMessage::Progress{"decoding", 1}));
  EXPECT_EQ(seen[2], (transcribe::WorkerMessage::Progress{"transcribing", 0.5}));
}

// The error is compared only when transcript is false; the rows that expect a transcript leave it
// empty.
struct Ending {
  const char* scenario;
  bool transcript;
  TranscribeError error;
};

// A done line outweighs a failing exit status, so "done-then-exit-1" still gives a transcript. The
// status decides only when no final message came, as with "silent-exit-1" and "sigkill".
TEST_F(Parent, OutcomeComesFromTheLastLineElseFromTheExitStatus) {
  const Ending cases[] = {
      {"done-then-exit-1", true, {}},
      {"silent-exit-1", false, TranscribeError::with_detail(Kind::EngineCrashed, "exit status: 1")},
      {"sigkill", false, TranscribeError::with_detail(Kind::EngineCrashed, "signal: 9 (SIGKILL)")},
      // An error line then a done line then a decode error: the last one holds.
      {"last-line-wins", false, TranscribeError::decode("no audio in file")},
      {"crlf-and-no-final-newline", true, {}},
      {"junk", true, {}},
      {"stdout-noise", true, {}},
      {"invalid-utf8", false, TranscribeError::io("stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto r = run(c.scenario);
    if (c.transcript) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, scripted_transcript());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error) << r.error().message();
    }
  }
}

TEST_F(Parent, JunkLinesAreIgnoredAndAWellFormedProgressStillCounts) {
  ASSERT_TRUE(run("junk"));
  const auto seen = progress_.seen();
  // The child also sends a progress line without a fraction; it is dropped, which leaves only the
  // one with 0.25.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (transcribe::WorkerMessage::Progress{"decoding", 0.25}));
}

TEST_F(Parent, ErrorLinesAreRebuiltFromTheirCode) {
  // A child's error code other than the kept few becomes engine with its text.
  auto r = transcribe::run_worker(Job{home_.recording(), "last-line-wins", 1}, {}, cancel_, std::ref(progress_));
  ASSERT_FALSE(r);
  // The child sent just "no audio in file"; the sentence before it is added on the parent's side
  // for the decode kind.
  EXPECT_EQ(r.error().to_json(), (base::Json{{"code", "decode"}, {"message", "The recording could not be read: no audio in file"}}));
}

TEST_F(Parent, MuchLogTextOnStandardErrorDoesNotStallTheChild) {
  // The child writes over a million bytes to standard error before its done line. If the parent
  // did not drain that pipe meanwhile, the child would block in its write and the wait below would
  // time out.
  auto f = std::async(std::launch::async, [&] { return run("stderr-flood"); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Parent, ChildStartsWithOnlyItsThreeStreamsNullInputAndThePartsArguments) {
  // A descriptor the parent leaks (no close-on-exec) must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A value below 3 would mean that a standard stream was closed, and the descriptor would then
  // pass for one of the three expected ones.
  ASSERT_GE(leaked, 3);
  auto r = transcribe::run_worker(Job{home_.recording(), "report-start", 3}, {}, cancel_, std::ref(progress_));
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().message();
  // The child returns its findings as JSON inside the transcript's text, so they arrive by the
  // ordinary done line.
  const auto report = base::Json::parse(r->text);
  const int protocol = report["protocol_fd"].get<int>();
  // The one descriptor allowed beyond the standard three is the child's protocol stream, whose
  // number the child reports itself.
  EXPECT_EQ(report["fds"], (base::Json{"0", "1", "2", std::to_string(protocol)}));
  EXPECT_GT(protocol, 2);
  EXPECT_EQ(report["stdin"], "/dev/null");
  EXPECT_EQ(report["args"], (base::Json{"--transcribe-worker", "--audio", home_.recording().string(), "--speakers",
                                        "3", "--locale", "report-start"}));
  // True when the process id in the child's environment equals its actual parent's id.
  EXPECT_EQ(report["parent"], true);
}

// The killed child's WAV goes, and so does a stale one; the WAV of another
// program's live job stays.
TEST_F(Parent, ACancelDuringDecodingKillsReapsAndLeavesNoWavOfItsOwn) {
  fs::create_directories(home_.tmp());
  // The temporary stream closes at the end of the statement, so this file exists with no lock on
  // it. That is what marks it as stale, unlike the next one, which gets locked below.
  std::ofstream(home_.tmp() / "stale.wav") << "RIFF";
  std::ofstream(home_.tmp() / "other-program.wav") << "RIFF";
  base::UniqueFd other(::open((home_.tmp() / "other-program.wav").c_str(), O_RDONLY | O_CLOEXEC));
  // A flock lock belongs to the open file description, so it conflicts with a lock attempt through
  // another open of the file, even within this same process.
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  auto f = std::async(std::launch::async, [&] { return run("hang-decoding"); });
  // The child creates its WAV before it reports progress, so once a message is seen the file is
  // sure to exist.
  ASSERT_TRUE(test_support::eventually([&] { return !progress_.seen().empty(); }, std::chrono::seconds(30)));
  // The stale file, the other program's file and the child's own.
  ASSERT_EQ(home_.wav_files().size(), 3u);
  cancel_.notify();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TranscribeError::simple(Kind::Cancelled));
  EXPECT_EQ(home_.wav_files(), (std::vector<fs::path>{home_.tmp() / "other-program.wav"}));
}

TEST_F(Parent, ACancelStillKillsAChildThatClosedItsOutputButHangs) {
  auto f = std::async(std::launch::async, [&] { return run("close-and-hang"); });
  ASSERT_TRUE(test_support::eventually([&] { return !progress_.seen().empty(); }, std::chrono::seconds(30)));
  // The done line came before the output closed; the child never ends.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  cancel_.notify();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  // The cancel wins even though a complete transcript had already been sent.
  EXPECT_EQ(r.error(), TranscribeError::simple(Kind::Cancelled));
}

TEST_F(Parent, ACancelPendingBeforeTheStartEndsTheRunAtOnce) {
  cancel_.notify();
  auto r = run("hang-decoding");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TranscribeError::simple(Kind::Cancelled));
  // The run must use up the pending cancel; one left over would end the next run on this signal.
  EXPECT_FALSE(cancel_.try_consume());
}

TEST_F(Parent, AnExecutableThatCannotStartIsAnIoError) {
  auto r = transcribe::run_worker(Job{home_.recording(), "done", 1}, {home_.root() / "missing", {}}, cancel_,
                                  std::ref(progress_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TranscribeError::io("No such file or directory (os error 2)"));
}

TEST(Orphan, AParentKilledWithSigkillLeavesNoChildBehind) {
  WorkerHome home;
  // The middle process is this test executable in its --orphan-parent mode, which starts a hanging
  // worker and prints the worker's process id.
  auto parent = test_support::ChildProcess::spawn("/proc/self/exe", {"--orphan-parent", home.recording().string()},
                                                  home.env());
  ASSERT_TRUE(parent);
  auto line = parent->read_line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("pid:", 0), 0u) << *line;
  // Skips the four characters of "pid:", so "pid:1234" gives 1234.
  const pid_t worker = std::stoi(line->substr(4));
  EXPECT_FALSE(process_gone(worker));
  parent->kill(SIGKILL);
  ASSERT_TRUE(parent->wait());
  // The worker's death follows its parent's with some delay, so it is polled for up to ten
  // seconds.
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(worker); }, std::chrono::seconds(10)));
  // Cleans up after a failed expectation, since the worker would otherwise hang forever.
  if (!process_gone(worker)) ::kill(worker, SIGKILL);
}

TEST(Orphan, AWorkerWhoseParentIsNotTheOneNamedEndsAtOnce) {
  WorkerHome home;
  auto env = home.env();
  // Names process 1 as the parent, while the child is really started by this test.
  env[std::string(transcribe::WORKER_PARENT_ENV)] = "1";
  auto child = test_support::ChildProcess::spawn(
      "/proc/self/exe", {"--transcribe-worker", "--audio", home.recording().string(), "--locale", "done"}, env);
  ASSERT_TRUE(child);
  // No line at all may come before the exit, although the "done" scenario would otherwise run to
  // its end.
  EXPECT_FALSE(child->read_line());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

}  // namespace
}  // namespace tervanholt::test
