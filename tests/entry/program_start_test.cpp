// Starts of the real program that do not go as planned: a database that
// cannot be opened, and a crash. Each has its own HOME, XDG folders, sound
// server and bus; error reports go to a loopback receiver.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "envelope_receiver.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace tervanholt;
using namespace std::chrono_literals;
using base::Json;
using test_support::ChildProcess;
using test_support::ProgramEnv;
namespace fs = std::filesystem;

namespace {

// The program on its headless front, its error reports sent to `dsn`.
class HeadlessProgram {
 public:
  HeadlessProgram(const ProgramEnv& program_env, const std::string& dsn) {
    auto env = program_env.env();
    env["TERVANHOLT_SHELL"] = "headless";
    env["SENTRY_DSN"] = dsn;
    child_ = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  }
  bool running() const { return child_ != nullptr; }
  ChildProcess& child() { return *child_; }

  Json call(const std::string& command, Json args = Json::object()) {
    const int id = ++next_id_;
    if (!child_->write_line(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump()))
      return Json{{"err", "write failed"}};
    while (auto line = child_->read_line(60s)) {
      auto j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
    return Json{{"err", command + " was not answered"}};
  }

  // Ends the program at the end of its input; its exit code, or -1.
  int quit() {
    child_->close_stdin();
    auto status = child_->wait(30s);
    if (!status) {
      child_->kill(SIGKILL);
      return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int next_id_ = 0;
};

fs::path data_dir(const ProgramEnv& program_env) {
  return fs::path(program_env.env().at("XDG_DATA_HOME")) / "com.dunmere.tervanholt";
}

// The events among what the receiver took whose level is `level`.
std::vector<Json> events_at(const test::EnvelopeReceiver& receiver, const std::string& level) {
  std::vector<Json> out;
  for (const auto& r : receiver.received()) {
    auto envelope = test::parse_envelope(r.body);
    if (envelope && envelope->event.value("level", "") == level) out.push_back(envelope->event);
  }
  return out;
}

fs::path recordings_of(const ProgramEnv& program_env) {
  return program_env.recordings();
}

}  // namespace

TEST(DegradedStart, AQueueDatabaseThatCannotOpenIsReportedAndTheRestWorks) {
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  test::EnvelopeReceiver receiver;
  // A folder where the database file belongs.
  const fs::path db = data_dir(program_env) / "upload_queue.db";
  fs::create_directories(db);
  // A finished recording nobody registered: an orphan sweep or a retention
  // sweep would have a say over it; without the queue neither runs.
  const fs::path folder = recordings_of(program_env);
  fs::create_directories(folder);
  const fs::path old_recording = folder / "recording_1600000000000.ogg";
  std::ofstream(old_recording) << "OggS";
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(old_recording, long_ago);

  HeadlessProgram program(program_env, receiver.dsn());
  ASSERT_TRUE(program.running());
  const auto status = program.call("get_status");
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  const auto stats = program.call("get_upload_queue_stats");
  EXPECT_EQ(stats["err"], "The upload queue is not open yet: Database error: unable to open database file")
      << stats.dump();

  EXPECT_EQ(program.quit(), 0);  // the exit flushes what is queued
  std::size_t queue_reports = 0;
  for (const auto& e : events_at(receiver, "error")) {
    if (e["message"]["formatted"].get<std::string>().starts_with("Failed to initialize upload queue: ")) ++queue_reports;
  }
  EXPECT_EQ(queue_reports, 1u);

  EXPECT_TRUE(fs::is_directory(db));
  EXPECT_TRUE(fs::is_empty(db));
  ASSERT_TRUE(fs::exists(old_recording));
  EXPECT_EQ(fs::last_write_time(old_recording), long_ago);
}

TEST(ProgramCrash, TheNextStartSendsOneCrashEventAndRemovesTheMarker) {
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  test::EnvelopeReceiver receiver;
  const fs::path marker = data_dir(program_env) / "crash.marker";
  {
    HeadlessProgram program(program_env, receiver.dsn());
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.call("get_status").contains("ok"));  // fully started
    program.child().kill(SIGSEGV);
    const auto status = program.child().wait(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
  }
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_TRUE(events_at(receiver, "fatal").empty());

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start after the crash" : "the start after that");
    HeadlessProgram program(program_env, receiver.dsn());
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.call("get_status").contains("ok"));
    EXPECT_EQ(program.quit(), 0);  // the exit flushes what is queued
    EXPECT_FALSE(fs::exists(marker));
  }
  const auto crashes = events_at(receiver, "fatal");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]["release"], "1.1.3");
  EXPECT_EQ(crashes[0]["exception"]["values"][0]["type"], "SIGSEGV");
}
