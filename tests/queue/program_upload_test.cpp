// The real program through its JSON-lines front: a recording it made is
// queued, uploaded to the loopback backend and reported synced.
#include <csignal>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "headless_program.h"
#include "support/fake_backend.h"
#include "upload/supabase_config.h"

namespace tervanholt::upload::queue_testing {
namespace {

using test::BackendRoute;
using test::FakeBackend;

// The program's backend: it checks the build's publishable key, knows the
// token "tok-e2e" and the meeting m-1.
std::unique_ptr<FakeBackend> program_backend() {
  auto backend = std::make_unique<FakeBackend>(SupabaseConfig::defaults().publishable_key);
  backend->add_token("tok-e2e");
  backend->add_meeting("m-1");
  return backend;
}

// The arguments of "enqueue_upload" for meeting m-1 of user u-1.
Json upload_request(const fs::path& file, const std::string& object, const std::string& token) {
  return Json{{"request",
               {{"meetingId", "m-1"},
                {"projectId", "p-1"},
                {"userId", "u-1"},
                {"filePath", file.string()},
                {"fileName", object},
                {"authToken", token}}}};
}

// A file outside the recordings folder, to be uploaded from where it is.
fs::path file_elsewhere(const ProgramEnv& program_env, const std::string& bytes) {
  const fs::path file = fs::path(program_env.home()) / "elsewhere.ogg";
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// One start of a program that uploads `file` across several: the first
// queues it (its entry id lands in `entry_id`), each later one gives the
// token again, which lives in memory only, so the entry goes on.
void queue_or_go_on(Program& program, bool first, const fs::path& file, std::string& entry_id) {
  if (first) {
    auto enqueued = program.call("enqueue_upload", upload_request(file, "m-1/elsewhere.ogg", "tok-e2e"));
    ASSERT_TRUE(enqueued.contains("ok")) << enqueued.dump();
    entry_id = enqueued["ok"];
  } else {
    const Json token{{"userId", "u-1"}, {"accessToken", "tok-e2e"}};
    ASSERT_TRUE(program.call("update_upload_auth_token", token).contains("ok"));
  }
}

// The entry's first progress that is neither under way nor waiting for the
// token this start gives it.
std::optional<Json> settled(Program& program, const std::string& entry_id) {
  return program.wait_event([&](const Json& e) {
    return e["event"] == "upload:progress" && e["payload"]["entryId"] == entry_id &&
           e["payload"]["status"] != "uploading" && e["payload"]["errorMessage"] != "Auth token required";
  });
}

// One start environment and one backend for the program.
class ProgramUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(TERVANHOLT_TSAN)
    GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
    REQUIRE_PROGRAM_ENV(program_env);
  }

  ProgramEnv program_env;
  const std::unique_ptr<FakeBackend> backend_owner = program_backend();
  FakeBackend& backend = *backend_owner;
};

TEST_F(ProgramUploadTest, ARecordedFileIsUploadedAndReportedSynced) {
  Program program(program_env, backend.base_url());
  ASSERT_TRUE(program.running());
  auto started = program.call("start_recording", Json{{"sources", {"system"}}, {"projectId", "p-1"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto stopped = program.call("stop_recording", Json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const fs::path recorded = stopped["ok"]["data"].get<std::string>();
  ASSERT_TRUE(fs::exists(recorded)) << recorded;

  auto request = upload_request(recorded, "m-1/Weekly sync.ogg", "tok-e2e");
  request["request"]["mimeType"] = "audio/ogg";
  request["request"]["displayName"] = "Weekly sync";
  auto enqueued = program.call("enqueue_upload", request);
  ASSERT_TRUE(enqueued.contains("ok")) << enqueued.dump();
  const std::string entry_id = enqueued["ok"];

  const auto synced = program.wait_event([&](const Json& e) {
    return e["event"] == "upload:progress" && e["payload"]["entryId"] == entry_id &&
           e["payload"]["status"] != "uploading";
  });
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ((*synced)["payload"]["status"], "synced") << synced->dump();

  // The recording took its display name, and the backend holds its bytes.
  const fs::path renamed = recorded.parent_path() / "Weekly sync.ogg";
  ASSERT_TRUE(fs::exists(renamed));
  const auto object = backend.object("m-1/Weekly sync.ogg");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->body, read_all(renamed));
  EXPECT_EQ(object->content_type, "audio/ogg");
  EXPECT_EQ(backend.sync_status("m-1"), "synced");
  EXPECT_EQ(backend.requests(BackendRoute::ObjectUpload).size(), 1u);
  program.quit();
}

// The processor is never waited for: the program ends at once while it
// waits for a token the front end was asked for, or for a backend that does
// not answer.
TEST(ProgramUpload, TheProgramEndsWithoutWaitingForTheProcessor) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  struct Case {
    const char* name;
    const char* token;
    std::function<void(FakeBackend&)> arrange;
    std::function<bool(Program&, FakeBackend&)> busy;
  };
  const Case cases[] = {
      {"waiting for a token", "", [](FakeBackend&) {},
       [](Program& p, FakeBackend&) {
         return p.wait_event([](const Json& e) { return e["event"] == "upload:auth-required"; }).has_value();
       }},
      {"waiting for the backend", "tok-e2e",
       [](FakeBackend& b) {
         b.script(BackendRoute::MeetingLookup, {200, R"([{"id":"m-1"}])", std::chrono::minutes(5)});
       },
       [](Program&, FakeBackend& b) {
         for (int i = 0; i < 600 && b.requests(BackendRoute::MeetingLookup).empty(); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         return !b.requests(BackendRoute::MeetingLookup).empty();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramEnv program_env;
    REQUIRE_PROGRAM_ENV(program_env);
    const auto backend_owner = program_backend();
    FakeBackend& backend = *backend_owner;
    c.arrange(backend);
    const fs::path file = file_elsewhere(program_env, "OggS bytes");

    Program program(program_env, backend.base_url());
    ASSERT_TRUE(program.running());
    auto enqueued = program.call("enqueue_upload", upload_request(file, "m-1/elsewhere.ogg", c.token));
    ASSERT_TRUE(enqueued.contains("ok")) << enqueued.dump();
    ASSERT_TRUE(c.busy(program, backend));
    program.quit(std::chrono::seconds(10));
  }
}

// The program is killed during the upload at every start until the entry's
// tries are used up, while the backend in fact got the file: the next start
// finds the object instead of failing the meeting or sending it again.
TEST_F(ProgramUploadTest, AnUploadKilledUntilItsTriesAreGoneIsFoundStored) {
  const std::string bytes = "OggS recording bytes";
  const fs::path file = file_elsewhere(program_env, bytes);
  const Json token{{"userId", "u-1"}, {"accessToken", "tok-e2e"}};
  auto uploads = [&] { return backend.requests(BackendRoute::ObjectUpload).size(); };

  std::string entry_id;
  for (std::size_t start = 1; start <= 5; ++start) {
    SCOPED_TRACE(start);
    backend.script(BackendRoute::ObjectUpload, {200, "{}", std::chrono::minutes(5)});  // never answered in time
    Program program(program_env, backend.base_url());
    ASSERT_TRUE(program.running());
    ASSERT_NO_FATAL_FAILURE(queue_or_go_on(program, start == 1, file, entry_id));
    for (int i = 0; i < 600 && uploads() < start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(uploads(), start);
    program.kill();
  }

  backend.put_object("m-1/elsewhere.ogg", bytes);
  Program program(program_env, backend.base_url());
  ASSERT_TRUE(program.call("update_upload_auth_token", token).contains("ok"));
  const auto outcome = settled(program, entry_id);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["payload"]["status"], "synced") << outcome->dump();
  EXPECT_EQ(uploads(), 5u);
  EXPECT_EQ(backend.sync_status("m-1"), "synced");
  program.quit();
}

// A backend that answers 200 to the upload after its first 1,000 bytes and
// keeps nothing. The meeting is processed and the retention deletes a
// recording once it is uploaded: the 200 alone must neither mark it synced
// nor let the sweep take the only copy.
TEST_F(ProgramUploadTest, AnUploadAnsweredBeforeTheFileArrivedKeepsTheRecording) {
  backend.set_upload_intake({1000, {}});
  std::string bytes(std::size_t{40} << 10, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 3);
  fs::create_directories(program_env.recordings());
  const fs::path recording = program_env.recordings() / "recording_early.ogg";
  std::ofstream(recording, std::ios::binary) << bytes;

  Program program(program_env, backend.base_url());
  ASSERT_TRUE(program.running());
  auto enqueued = program.call("enqueue_upload", upload_request(recording, "u-1/m-1.ogg", "tok-e2e"));
  ASSERT_TRUE(enqueued.contains("ok")) << enqueued.dump();
  const std::string entry_id = enqueued["ok"];
  // Whenever the upload were taken for done, one of these sweeps or the one
  // after it would delete the recording.
  ASSERT_TRUE(program.call("mark_local_recording_processed", Json{{"meetingId", "m-1"}}).contains("ok"));
  ASSERT_TRUE(program.call("set_local_retention", Json{{"retention", "after_upload_and_transcription"}}).contains("ok"));

  const auto outcome = program.wait_event([&](const Json& e) {
    return e["event"] == "upload:progress" && e["payload"]["entryId"] == entry_id &&
           e["payload"]["status"] != "uploading";
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["payload"]["status"], "pending") << outcome->dump();
  // The early 200 itself, or (when the connection's end reaches the client
  // first) the broken transfer.
  const std::string message = (*outcome)["payload"]["errorMessage"].get<std::string>();
  EXPECT_TRUE(message == "The server said it stored the file but does not list it" || message.starts_with("HTTP error: "))
      << message;
  const auto entries = program.call("get_upload_queue_entries", Json{{"userId", "u-1"}, {"status", nullptr}});
  ASSERT_TRUE(entries.contains("ok")) << entries.dump();
  ASSERT_EQ(entries["ok"].size(), 1u);
  EXPECT_EQ(entries["ok"][0]["status"], "pending");
  EXPECT_EQ(entries["ok"][0]["errorCategory"], "retriable");
  EXPECT_EQ(read_all(recording), bytes);
  EXPECT_EQ(backend.sync_status("m-1"), "pending");
  EXPECT_FALSE(backend.object("u-1/m-1.ogg").has_value());
  program.quit();
  EXPECT_EQ(read_all(recording), bytes);
}

// Quitting is no crash: six log-outs (SIGTERM) during a long upload to a slow
// backend use up no try, and the run that lets it finish stores the file.
TEST_F(ProgramUploadTest, QuittingDuringAnUploadSixTimesStillUploadsIt) {
  backend.set_upload_intake({std::nullopt, std::chrono::milliseconds(20)});
  std::string bytes(std::size_t{8} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const fs::path file = file_elsewhere(program_env, bytes);
  const Json token{{"userId", "u-1"}, {"accessToken", "tok-e2e"}};

  std::string entry_id;
  for (int start = 1; start <= 6; ++start) {
    SCOPED_TRACE(start);
    const auto read_before = backend.upload_bytes_read();
    Program program(program_env, backend.base_url());
    ASSERT_TRUE(program.running());
    ASSERT_NO_FATAL_FAILURE(queue_or_go_on(program, start == 1, file, entry_id));
    // The file is on its way when the log-out comes.
    for (int i = 0; i < 600 && backend.upload_bytes_read() <= read_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(backend.upload_bytes_read(), read_before);
    program.terminate();
  }
  EXPECT_FALSE(backend.object("m-1/elsewhere.ogg").has_value());

  backend.set_upload_intake({});
  Program program(program_env, backend.base_url());
  ASSERT_TRUE(program.call("update_upload_auth_token", token).contains("ok"));
  const auto outcome = settled(program, entry_id);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["payload"]["status"], "synced") << outcome->dump();
  const auto object = backend.object("m-1/elsewhere.ogg");
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(object->body == bytes);
  EXPECT_EQ(backend.sync_status("m-1"), "synced");
  const auto entries = program.call("get_upload_queue_entries", Json{{"userId", "u-1"}, {"status", nullptr}});
  ASSERT_TRUE(entries.contains("ok")) << entries.dump();
  EXPECT_EQ(entries["ok"][0]["retryCount"], 1);
  program.quit();
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
