/*
 * Exercises the dispatcher from outside: handlers are replaced with small lambdas, a command is
 * sent, and the answer and the thread it ran on are checked. Commands go either through
 * DirectCall, which calls dispatch_command on the test's thread and collects answers, or through a
 * HeadlessShell, which also covers the shell's own replies. Sync rows can be checked as soon as
 * dispatch returns; task rows need expect_answers first. Capture errors and the cancel state are
 * process-wide, so the tests that depend on them set them up or put them back themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dispatcher.h"
#include "audio/capture_errors.h"
#include "base/error_reporter.h"
#include "shell/errors.h"
#include "shell/headless.h"
#include "transcribe/cancel.h"

using namespace tervanholt;
using shell::Answer;
using shell::Json;

namespace {

// Dispatches directly on the calling thread and counts the answers.
struct DirectCall {
  // Shared by every invocation this object makes, so state registered on it is seen by later calls
  // too.
  std::shared_ptr<shell::ShellCore> core;
  std::vector<Answer> answers;
  // Guards answers, because task rows push to it from another thread.
  std::mutex mutex;
  std::condition_variable cv;

  // Builds an invocation whose resolver stores its answer here and wakes expect_answers. The
  // callback captures this, so the DirectCall has to outlive each invocation still running. The
  // window defaults to the one that may call commands; other labels are for testing the refusal.
  shell::Invocation make(const std::string& cmd, Json args, const std::string& window = "main") {
    shell::Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window = window;
    inv.app = core;
    inv.resolver = shell::Resolver(
        [this](Answer a) {
          std::lock_guard lock(mutex);
          answers.push_back(std::move(a));
          cv.notify_all();
        },
        [cmd](const std::string& what) { ADD_FAILURE() << cmd << ": " << what; });
    return inv;
  }
  // Waits until n answers arrived; more than n fails the test.
  void expect_answers(std::size_t n) {
    // n is the total since this object was created, not the number of new answers: a test that has
    // already seen one answer waits for 2 next.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() >= n; }));
    lock.unlock();
    // The lock is released during this pause so that a surplus answer can still get in; holding it
    // would block the very push the final count is meant to catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    EXPECT_EQ(answers.size(), n) << "an invocation was answered more than once";
  }
};

// Drops events, progress and window notices, since these tests look only at what comes back
// through the resolver.
class NullFrontend : public shell::Frontend {
  void deliver_event(const std::string&, const Json&) override {}
  void deliver_event_to(const std::string&, const std::string&, const Json&) override {}
  void deliver_progress(std::uint64_t, const Json&) override {}
  void window_closed(const std::string&) override {}
};

// A core with a plain main loop, real task threads and a home folder that does not exist, so paths
// derived from HOME do not lead to the user's own files.
std::shared_ptr<shell::ShellCore> idle_core() {
  return shell::ShellCore::create(std::make_shared<base::PlainMainLoop>(), std::make_shared<NullFrontend>(),
                                  shell::Paths::from_env({{"HOME", "/nonexistent"}}),
                                  std::make_shared<shell::ThreadRuntime>());
}

}  // namespace

TEST(Dispatch, SyncRowsFinishOnTheCallingThreadBeforeReturning) {
  auto h = commands::default_handlers();
  // Needs no atomic: the handler is expected to run on this same thread, which the test then
  // confirms.
  std::thread::id ran_on;
  h.get_status = [&] {
    ran_on = std::this_thread::get_id();
    return commands::Result(Json("idle"));
  };
  // This row's error type is a JSON object with a code and a message, where other handlers here
  // fail with a text.
  h.delete_speaker_models = [&]() -> commands::CodeResult {
    return std::unexpected(Json{{"code", "busy"}, {"message", "Another private transcription is already running"}});
  };
  app::Dispatcher d(h);
  DirectCall call{idle_core()};
  auto inv = call.make("get_status", Json::object());
  EXPECT_TRUE(d.dispatch_command(inv));
  ASSERT_EQ(call.answers.size(), 1u);  // answered before dispatch_command returned
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(call.answers[0].value, "idle");

  auto inv2 = call.make("delete_speaker_models", Json::object());
  d.dispatch_command(inv2);
  ASSERT_EQ(call.answers.size(), 2u);
  EXPECT_EQ(call.answers[1].kind, Answer::Kind::Err);
  EXPECT_EQ(call.answers[1].value["code"], "busy");  // an object, not a text
  call.expect_answers(2);
}

TEST(Dispatch, TaskRowsAnswerLaterOnAnotherThreadAndReadArgumentsThere) {
  // Holds the handler at a gate the test controls, so the check for no answers does not depend on
  // how fast the task thread runs.
  auto h = commands::default_handlers();
  std::promise<void> release;
  auto released = release.get_future().share();
  // Written on the task thread and read on the test's thread.
  std::atomic<std::thread::id> ran_on{};
  h.save_chunk = [&] {
    ran_on = std::this_thread::get_id();
    released.wait();
    return commands::Result(Json(nullptr));
  };
  app::Dispatcher d(h);
  DirectCall call{idle_core()};
  auto inv = call.make("save_chunk", Json::object());
  EXPECT_TRUE(d.dispatch_command(inv));
  EXPECT_TRUE(call.answers.empty());  // the task has not answered yet
  // Must come before expect_answers: the handler waits on this promise, and without it the
  // ten-second wait would run out.
  release.set_value();
  call.expect_answers(1);
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());

  // Argument errors of a task row arrive after dispatch_command returned.
  auto bad = call.make("recover_session", Json::object());
  EXPECT_TRUE(d.dispatch_command(bad));
  // The second answer overall; the first belongs to save_chunk.
  call.expect_answers(2);
  EXPECT_EQ(call.answers[1].value, shell::invalid_args_error("recover_session", "sessionId",
                                                             shell::missing_key_reason("sessionId")));
}

// Sends an empty object to commands with required arguments and expects the error to name one
// particular key for each. It covers sync and task rows alike by waiting for the answer before
// looking at it.
TEST(Dispatch, EmptyArgumentsNameTheFirstRequiredKey) {
  app::Dispatcher d(commands::default_handlers());
  DirectCall call{idle_core()};
  struct Case {
    const char* cmd;
    const char* key;
  } cases[] = {
      {"start_recording", "sources"},
      {"read_recording_file", "filePath"},
      {"transcribe_recording", "filePath"},
      {"open_auth_window", "url"},
      {"save_download", "fileName"},  // app is not read from the arguments
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto inv = call.make(c.cmd, Json::object());
    d.dispatch_command(inv);
    // Waiting for the running total before the next dispatch makes back() the answer to this case
    // and not to an earlier one.
    call.expect_answers(++n);
    EXPECT_EQ(call.answers.back().value, shell::invalid_args_error(c.cmd, c.key, shell::missing_key_reason(c.key)))
        << c.cmd;
  }
}

TEST(Dispatch, UnknownNamesAreNotHandled) {
  app::Dispatcher d(commands::default_handlers());
  DirectCall call{idle_core()};
  // Near misses of get_status: other case, a trailing space, a missing last letter and an empty
  // name. Matching is exact, so none of them may be trimmed or folded into the real command.
  for (const char* name : {"Get_status", "get_status ", "get_statu", "", "GET_STATUS"}) {
    auto inv = call.make(name, Json::object());
    EXPECT_FALSE(d.dispatch_command(inv)) << name;
    EXPECT_FALSE(inv.resolver.answered()) << name;  // left for the shell to answer
    // dispatch_command left the invocation open, so the test answers it by hand as a shell would.
    inv.resolver.reject(shell::unknown_command_error(name));
  }
  // The shell then answers with its own error naming the command.
  shell::HeadlessShell s(app::ipc_handler(std::make_shared<app::Dispatcher>(commands::default_handlers())),
                         shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  EXPECT_EQ(s.call("get_statu")->value, "command get_statu not found");
}

// Feeds the same optional argument as missing, null, text and number. The first two must both
// reach the handler as nullopt, the third as its text, and the number must be refused before the
// handler runs.
TEST(Dispatch, OptionalTextAbsentAndNullAreAlike) {
  auto h = commands::default_handlers();
  std::vector<commands::OptText> seen;
  h.get_recovery_info = [&](commands::OptText id) {
    seen.push_back(id);
    return commands::Result(Json(nullptr));
  };
  app::Dispatcher d(h);
  DirectCall call{idle_core()};
  for (Json args : {Json::object(), Json{{"projectId", nullptr}}, Json{{"projectId", "p1"}}}) {
    auto inv = call.make("get_recovery_info", args);
    d.dispatch_command(inv);
  }
  // A wrong type is an error and does not count as absent: four calls give four answers but only
  // three entries in seen.
  auto wrong = call.make("get_recovery_info", Json{{"projectId", 5}});
  d.dispatch_command(wrong);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], std::nullopt);
  EXPECT_EQ(seen[2], "p1");
  call.expect_answers(4);
  EXPECT_EQ(call.answers[3].kind, Answer::Kind::Err);
}

TEST(Dispatch, MissingQueueStateStopsOnlyTheRowsThatTakeIt) {
  auto h = commands::default_handlers();
  // Shared by both queue handlers, so the single check at the end covers the refused calls of the
  // two commands.
  bool ran = false;
  h.get_upload_queue_stats = [&](commands::Queue, commands::OptText) {
    ran = true;
    return commands::Result(Json::object());
  };
  h.get_status = [] { return commands::Result(Json("idle")); };
  h.retry_upload = [&](commands::Queue, std::string) {
    ran = true;
    return commands::Result(Json(nullptr));
  };
  shell::HeadlessShell s(app::ipc_handler(std::make_shared<app::Dispatcher>(h)),
                         shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  auto a = s.call("get_upload_queue_stats");
  // No queue has been registered yet, so the dispatcher answers with the missing state, while
  // get_status, which takes no queue, still works on the same shell.
  EXPECT_EQ(a->value, shell::state_not_managed_error("get_upload_queue_stats", "queue"));
  EXPECT_EQ(s.call("get_status")->value, "idle");

  // With the queue registered, a missing key is named and the handler still never runs.
  auto holder = std::make_shared<int>(0);
  // The aliasing constructor owns the int but points at it as a QueueManager. That gives the state
  // a non-null queue to find, yet a handler in this test must not dereference it, because no
  // QueueManager object lives there.
  s.core()->state().manage(
      std::shared_ptr<upload::QueueManager>(holder, reinterpret_cast<upload::QueueManager*>(holder.get())));
  EXPECT_EQ(s.call("retry_upload")->value,
            shell::invalid_args_error("retry_upload", "entryId", shell::missing_key_reason("entryId")));
  EXPECT_FALSE(ran);
}

// The caller's window is checked before the handler for both commands, using a window labelled
// oauth. dispatch_command still returns true, since a refused command has been answered and must
// not fall through to the unknown-command reply.
TEST(Dispatch, OnlyTheMainWindowMayCallCommands) {
  auto h = commands::default_handlers();
  bool ran = false;
  h.get_capture_error = [&] {
    ran = true;
    return commands::Result(Json(nullptr));
  };
  h.stop_recording = [&] {
    ran = true;
    return commands::Result(Json(nullptr));
  };
  app::Dispatcher d(h);
  DirectCall call{idle_core()};
  auto a = call.make("get_capture_error", Json::object(), "oauth");
  EXPECT_TRUE(d.dispatch_command(a));
  auto b = call.make("stop_recording", Json::object(), "oauth");
  EXPECT_TRUE(d.dispatch_command(b));
  call.expect_answers(2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(call.answers[0].value, shell::caller_not_allowed_error("get_capture_error", "oauth"));
}

TEST(Dispatch, RawBytesAndThrownExceptionsAreAnsweredProperly) {
  auto h = commands::default_handlers();
  h.read_recording_file = [](std::string) { return commands::BytesResult(std::vector<std::uint8_t>{'O', 'g', 'g', 'S'}); };
  // The exception must not escape the dispatcher: it becomes an error answer, with the prefix seen
  // below in front of what().
  h.pause_recording = []() -> commands::Result { throw std::runtime_error("boom"); };
  h.delete_speaker_models = []() -> commands::CodeResult { throw std::runtime_error("boom"); };
  shell::HeadlessShell s(app::ipc_handler(std::make_shared<app::Dispatcher>(h)),
                         shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  auto bytes = s.call("read_recording_file", {{"filePath", "/x.ogg"}});
  ASSERT_EQ(bytes->kind, Answer::Kind::Bytes);
  // Raw data travels in the answer's bytes field, not in its JSON value.
  EXPECT_EQ(bytes->bytes, (std::vector<std::uint8_t>{'O', 'g', 'g', 'S'}));
  auto thrown = s.call("pause_recording");
  EXPECT_EQ(thrown->kind, Answer::Kind::Err);
  EXPECT_EQ(thrown->value, "internal error: boom");
  // A {code, message} row keeps its error form even when its handler throws.
  auto coded = s.call("delete_speaker_models");
  EXPECT_EQ(coded->kind, Answer::Kind::Err);
  // Built up in two layers: the exception gives internal error: boom, and the coded form puts
  // Transcription failed: before it and sets the code to engine.
  EXPECT_EQ(coded->value, Json::parse(R"({"code":"engine","message":"Transcription failed: internal error: boom"})"));
}

// Each handler echoes its converted argument, so a right value shows that the conversion took
// place and an error shows that the input was refused.
TEST(Dispatch, TypedArgumentsAreCheckedStrictly) {
  auto h = commands::default_handlers();
  h.start_recording = [](commands::Sources s, commands::OptText) {
    Json words = Json::array();
    for (auto src : s) words.push_back(audio::wire_word(src));
    return commands::Result(words);
  };
  // Returns the number of bytes received, which lets the test tell a converted list from a refused
  // one.
  h.save_download = [](commands::App, std::string, commands::ByteList b) { return commands::Result(Json(b.size())); };
  h.set_local_retention = [](commands::Queue, commands::LocalRetention r) {
    return commands::Result(Json(upload::json_word(r)));
  };
  shell::HeadlessShell s(app::ipc_handler(std::make_shared<app::Dispatcher>(h)),
                         shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  auto holder = std::make_shared<int>(0);
  s.core()->state().manage(
      std::shared_ptr<upload::QueueManager>(holder, reinterpret_cast<upload::QueueManager*>(holder.get())));

  EXPECT_EQ(s.call("start_recording", {{"sources", {"system", "microphone"}}})->value,
            Json::parse(R"(["system","microphone"])"));
  EXPECT_EQ(s.call("start_recording", {{"sources", {"speaker"}}})->kind, Answer::Kind::Err);
  // 0 and 255 are the two ends of a byte and give a count of 2; the next lines try 256 and -1, one
  // step outside each end, which must be refused and not wrapped.
  EXPECT_EQ(s.call("save_download", {{"fileName", "a"}, {"contents", {0, 255}}})->value, 2);
  EXPECT_EQ(s.call("save_download", {{"fileName", "a"}, {"contents", {256}}})->kind, Answer::Kind::Err);
  EXPECT_EQ(s.call("save_download", {{"fileName", "a"}, {"contents", {-1}}})->kind, Answer::Kind::Err);
  // Only the exact word is accepted: an added underscore or a capital letter makes it an error.
  EXPECT_EQ(s.call("set_local_retention", {{"retention", "days30"}})->value, "days30");
  EXPECT_EQ(s.call("set_local_retention", {{"retention", "days_30"}})->kind, Answer::Kind::Err);
  EXPECT_EQ(s.call("set_local_retention", {{"retention", "Days30"}})->kind, Answer::Kind::Err);
}

TEST(Dispatch, EnqueueRequestRefusesAKeyGivenTwice) {
  auto h = commands::default_handlers();
  // Stays empty unless the handler runs, so it tells a refused request from an accepted one.
  std::optional<upload::EnqueueRequest> got;
  h.enqueue_upload = [&](commands::Queue, upload::EnqueueRequest r) {
    got = r;
    return commands::Result(Json("entry-1"));
  };
  shell::HeadlessShell s(app::ipc_handler(std::make_shared<app::Dispatcher>(h)),
                         shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  auto holder = std::make_shared<int>(0);
  s.core()->state().manage(
      std::shared_ptr<upload::QueueManager>(holder, reinterpret_cast<upload::QueueManager*>(holder.get())));
  const std::string ok = R"({"request":{"meetingId":"m","projectId":"p","userId":"u","filePath":"/f",
      "fileName":"u/f.ogg","authToken":"t","priority":1}})";
  // Sent as raw text because a parsed Json object holds one value per key: a doubled meetingId
  // would be lost before the dispatcher could see it.
  EXPECT_EQ(s.invoke_text("enqueue_upload", ok).get().value, "entry-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meeting_id, "m");
  // Cleared so that the last check speaks only of the second request.
  got.reset();
  const std::string twice = R"({"request":{"meetingId":"m","meetingId":"n","projectId":"p","userId":"u",
      "filePath":"/f","fileName":"u/f.ogg","authToken":"t"}})";
  auto a = s.invoke_text("enqueue_upload", twice).get();
  EXPECT_EQ(a.kind, Answer::Kind::Err);
  EXPECT_NE(a.value.get<std::string>().find("duplicate field `meetingId`"), std::string::npos) << a.value;
  EXPECT_FALSE(got);
}

TEST(CaptureErrors, AnsweredOnceEachOldestFirst) {
  // The queue is process-wide, so errors recorded by an earlier test would otherwise come out
  // first.
  audio::CAPTURE_ERRORS().clear();
  app::Dispatcher d(commands::default_handlers());
  DirectCall call{idle_core()};
  // Reads back() straight after dispatching, which relies on get_capture_error answering before
  // dispatch_command returns. An empty queue gives null.
  auto next = [&] {
    auto inv = call.make("get_capture_error", Json::object());
    d.dispatch_command(inv);
    return call.answers.back().value;
  };
  EXPECT_EQ(next(), nullptr);
  for (const char* t : {"a", "b", "c"}) audio::record_capture_error(t);
  EXPECT_EQ(next(), "a");
  EXPECT_EQ(next(), "b");
  EXPECT_EQ(next(), "c");
  EXPECT_EQ(next(), nullptr);
  // The queue keeps 16 errors and drops the oldest: after 20 pushes, 20 - 16 = 4 are gone, so t5
  // is the first one out and t20 the last.
  for (int i = 1; i <= 20; ++i) audio::record_capture_error("t" + std::to_string(i));
  for (int i = 5; i <= 20; ++i) EXPECT_EQ(next(), "t" + std::to_string(i));
  EXPECT_EQ(next(), nullptr);
}

TEST(CaptureErrors, ConcurrentPushersNeverLeaveMoreThanSixteen) {
  // A queue of its own, apart from the process-wide one, so nothing else pushes to or pops from
  // it.
  audio::CaptureErrorQueue q;
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        q.push("x");
        // Looks right after each push while three other threads push as well, so trimming has to
        // be part of the push and not a later step that others could observe undone. The flag is
        // only ever set, so one excess is enough to fail.
        if (q.size() > 16) over = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  // 4 threads of 2000 pushes make 8000, with no pops, so the queue must end exactly full.
  EXPECT_EQ(q.size(), 16u);
}

TEST(Cancel, TranscriptionCancelKeepsOnePendingSignal) {
  app::Dispatcher d(commands::default_handlers());
  DirectCall call{idle_core()};
  auto cancel = [&] {
    auto inv = call.make("cancel_transcription", Json::object());
    d.dispatch_command(inv);
    return call.answers.back().value;
  };
  // The slot is expected to hold no signal here, so the command has nothing to notify.
  EXPECT_EQ(cancel(), nullptr);  // nothing running: still succeeds
  auto signal = std::make_shared<transcribe::CancelSignal>();
  {
    // The lock lives only in this block, so it is free again before cancel() is dispatched on this
    // same thread.
    auto& slot = transcribe::TRANSCRIBE_CANCEL();
    std::lock_guard lock(slot.mutex);
    slot.signal = signal;
  }
  cancel();
  cancel();
  // Sent before anyone waited: not lost, and the two collapse into one.
  base::ManualClock clock;
  // The deadline is the current time of a clock that does not move by itself, so true can only
  // come from a signal already pending. The wait uses it up, and try_consume then finds nothing
  // left of the second cancel.
  EXPECT_TRUE(signal->wait_until(clock, clock.now(), {}));
  EXPECT_FALSE(signal->try_consume());
  {
    auto& slot = transcribe::TRANSCRIBE_CANCEL();
    std::lock_guard lock(slot.mutex);
    // Empties the process-wide slot, so a later test does not cancel through this test's signal.
    slot.signal.reset();
  }
}

TEST(Cancel, ModelDownloadCancelSetsTheFlag) {
  // The flag is process-wide; starting from false shows that the command is what sets it.
  transcribe::DOWNLOAD_CANCEL() = false;
  app::Dispatcher d(commands::default_handlers());
  DirectCall call{idle_core()};
  auto inv = call.make("cancel_model_download", Json::object());
  d.dispatch_command(inv);
  EXPECT_EQ(call.answers.back().value, nullptr);
  EXPECT_TRUE(transcribe::DOWNLOAD_CANCEL().load());
  transcribe::DOWNLOAD_CANCEL() = false;
}

// Checks the run mode of nine commands by two observations: which thread the handler ran on, and,
// for sync rows, whether the answer was there when dispatch_command returned.
TEST(Dispatch, RunModeOfEachKindSeenFromOutside) {
  auto h = commands::default_handlers();
  // Guards ran, which task rows fill from other threads.
  std::mutex m;
  std::map<std::string, std::thread::id> ran;
  auto mark = [&](const char* name) {
    std::lock_guard lock(m);
    ran[name] = std::this_thread::get_id();
  };
  h.get_status = [&] { mark("get_status"); return commands::Result(Json("idle")); };
  h.enqueue_upload = [&](commands::Queue, upload::EnqueueRequest) { mark("enqueue_upload"); return commands::Result(Json("e")); };
  h.prepare_vault_key = [&](commands::App) { mark("prepare_vault_key"); return commands::Result(Json("k")); };
  h.delete_speaker_models = [&]() { mark("delete_speaker_models"); return commands::CodeResult(Json(0)); };
  h.save_chunk = [&] { mark("save_chunk"); return commands::Result(Json(nullptr)); };
  h.get_local_retention = [&](commands::Queue) { mark("get_local_retention"); return commands::Result(Json("days30")); };
  h.close_main_window = [&](commands::App) { mark("close_main_window"); return commands::Result(Json(nullptr)); };
  h.private_mode_status = [&] { mark("private_mode_status"); return commands::Result(Json::object()); };
  h.check_maintenance = [&] { mark("check_maintenance"); return commands::Result(Json(false)); };
  app::Dispatcher d(h);
  DirectCall call{idle_core()};
  auto holder = std::make_shared<int>(0);
  // The rows that take a queue would be refused without one; the lambdas above ignore it, so the
  // aliased pointer is never followed.
  call.core->state().manage(
      std::shared_ptr<upload::QueueManager>(holder, reinterpret_cast<upload::QueueManager*>(holder.get())));
  const Json request = {{"request", {{"meetingId", "m"}, {"projectId", "p"}, {"userId", "u"}, {"filePath", "/f"},
                                     {"fileName", "f"}, {"authToken", "t"}}}};
  struct Case {
    const char* name;
    Json args;
    bool sync;
  } cases[] = {
      {"get_status", Json::object(), true},          {"enqueue_upload", request, true},
      {"prepare_vault_key", Json::object(), true},   {"delete_speaker_models", Json::object(), true},
      {"save_chunk", Json::object(), false},         {"get_local_retention", Json::object(), false},
      {"close_main_window", Json::object(), false},  {"private_mode_status", Json::object(), false},
      {"check_maintenance", Json::object(), false},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto inv = call.make(c.name, c.args);
    ASSERT_TRUE(d.dispatch_command(inv));
    // Counted before expect_answers, because after that wait a sync row and a task row look the
    // same.
    std::size_t answered_at_return;
    {
      std::lock_guard lock(call.mutex);
      answered_at_return = call.answers.size();
    }
    call.expect_answers(++n);
    EXPECT_EQ(call.answers.back().kind, Answer::Kind::Ok) << c.name << call.answers.back().value;
    std::lock_guard lock(m);
    // A sync row must already have answered by then, so the count equals n. For a task row the
    // count is not checked: a fast task may answer before dispatch returns, and only the thread
    // tells the modes apart.
    if (c.sync) {
      EXPECT_EQ(answered_at_return, n) << c.name;
      EXPECT_EQ(ran[c.name], std::this_thread::get_id()) << c.name;
    } else {
      EXPECT_NE(ran[c.name], std::this_thread::get_id()) << c.name;
    }
  }
}

TEST(CaptureErrors, RecordingLogsAndReportsAtWarningLevel) {
  audio::CAPTURE_ERRORS().clear();
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  audio::record_capture_error("mic gone");
  audio::report_unrecovered_audio();
  // Uninstalled before the first check that can end the test early, so the reporter does not stay
  // in place for later tests.
  base::set_error_reporter(nullptr);
  auto messages = reporter->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, "mic gone");
  EXPECT_EQ(messages[0].level, base::ReportLevel::Warning);
  // The escaped bytes are the UTF-8 form of an em dash.
  EXPECT_EQ(messages[1].message,
            "Some recorded audio could not be recovered \xE2\x80\x94 the saved recording may be incomplete.");
  // Recording an error both reports it and queues it; the queue was cleared first, so this one is
  // the oldest.
  EXPECT_EQ(audio::CAPTURE_ERRORS().pop(), "mic gone");
}
