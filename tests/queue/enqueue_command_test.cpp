// "enqueue_upload" and the token and minutes commands through the
// dispatcher, on the headless shell, with the queue as managed state.
#include "app/dispatcher.h"
#include "queue_fixture.h"
#include "shell/headless.h"

namespace tervanholt::upload::queue_testing {
namespace {

using shell::Answer;

// Sends JSON commands through a dispatcher built from the default handlers, then looks for their
// effect in four places: the answer, the files on disk, the database rows and the token the queue
// holds. SetUp gives the shell the same queue_ that the tests use directly, so a test can prepare
// state through db_ or queue_ and let a command find it, or run a command and read the result
// back. Database failures are provoked with SQL, by a trigger that aborts or by renaming a table.
class EnqueueCommandTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    shell_.core()->state().manage(queue_);
  }

  // The command's answer: the value, or "error: {text}".
  Json call(const std::string& command, Json args) {
    auto answer = shell_.call(command, std::move(args));
    if (!answer) return "no answer";
    // Success and failure come back as the same Json type, and an id is a string just as an error
    // is, so the prefix is what tells them apart.
    if (answer->kind == Answer::Kind::Err) return "error: " + answer->value.get<std::string>();
    return answer->value;
  }
  // With the default display name the key is still sent, holding JSON null. For m-1 and
  // recording_1.ogg the object name becomes "m-1/recording_1.ogg".
  Json enqueue_args(const fs::path& path, const std::string& meeting, Json display_name = nullptr) {
    return Json{{"request",
                 {{"meetingId", meeting},
                  {"projectId", "p-1"},
                  {"userId", USER},
                  {"filePath", path.string()},
                  {"fileName", meeting + "/" + path.filename().string()},
                  {"mimeType", "audio/ogg"},
                  {"authToken", TOKEN},
                  {"displayName", std::move(display_name)}}}};
  }
  // The outer result says whether the read worked and the inner one whether the meeting has a row;
  // both failures give the same text here.
  std::string row_path(const std::string& meeting) {
    auto r = db_->get_local_recording(meeting);
    if (!r || !*r) return "no row";
    return (*r)->file_path;
  }

  // home_ comes from the base fixture, whose members are constructed before this one, so its path
  // can be used in the initializer. The queue is added later, in SetUp.
  shell::HeadlessShell shell_{app::ipc_handler(std::make_shared<const app::Dispatcher>(commands::default_handlers())),
                              shell::Paths::from_env({{"HOME", home_.path()}})};
};

TEST_F(EnqueueCommandTest, ARecordingInTheFolderTakesItsDisplayNameAndIsRegistered) {
  const auto recording = file(folder_ / "recording_1.ogg");
  const Json id = call("enqueue_upload", enqueue_args(recording, "m-1", "  Weekly: sync  "));
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_EQ(id.get<std::string>().size(), 36u);
  // The surrounding blanks and the colon go, and the extension of the file on disk is added back.
  const fs::path renamed = folder_ / "Weekly sync.ogg";
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(recording));
  const QueueEntry e = stored(id.get<std::string>());
  // The queue row and the local recording row must both hold the new path, since nothing exists
  // under the requested one any more.
  EXPECT_EQ(e.file_path, renamed.string());
  EXPECT_EQ(e.status, UploadStatus::Pending);
  EXPECT_EQ(e.mime_type, "audio/ogg");
  EXPECT_EQ(e.file_size_bytes, static_cast<std::int64_t>(fs::file_size(renamed)));
  EXPECT_EQ(row_path("m-1"), renamed.string());
  EXPECT_EQ(queue_->auth_token(USER), TOKEN);
  EXPECT_EQ(events_.named("upload:stats").back()["stats"]["pending"], 1);

  // Blank display names keep the name.
  const auto second = file(folder_ / "recording_2.ogg");
  ASSERT_TRUE(call("enqueue_upload", enqueue_args(second, "m-2", " \t")).is_string());
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(row_path("m-2"), second.string());

  // So do names of invisible characters and dots, and an object name of
  // nothing visible takes the file's own, always with its extension.
  const auto third = file(folder_ / "recording_3.ogg");
  // U+200B has no width and U+202E only switches text direction, so with the dot and blanks
  // nothing is left to name a file with.
  auto args = enqueue_args(third, "m-3", "\u200B\u202E . ");
  args["request"]["fileName"] = "m-3/\u200B...ogg";
  const Json third_id = call("enqueue_upload", args);
  ASSERT_TRUE(third_id.is_string()) << third_id.dump();
  EXPECT_TRUE(fs::exists(third));
  EXPECT_EQ(row_path("m-3"), third.string());
  // Just the part after the slash is replaced; the meeting's prefix "m-3/" stays.
  EXPECT_EQ(stored(third_id.get<std::string>()).file_name, "m-3/recording_3.ogg");
}

TEST_F(EnqueueCommandTest, AFailedInsertGivesTheFileItsNameBack) {
  const auto recording = file(folder_ / "recording_1.ogg");
  // The trigger aborts each insert into the queue table with the text "full", which makes the
  // command fail at its database step with a file that was otherwise acceptable.
  exec_sql("CREATE TRIGGER no_insert BEFORE INSERT ON upload_queue BEGIN SELECT RAISE(ABORT, 'full'); END");
  const Json answer = call("enqueue_upload", enqueue_args(recording, "m-1", "Retro"));
  EXPECT_EQ(answer, "error: Database error: full");
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_FALSE(fs::exists(folder_ / "Retro.ogg"));
  EXPECT_EQ(row_path("m-1"), "no row");
  // The request carried a token, but a failed enqueue must not leave it behind.
  EXPECT_EQ(queue_->auth_token(USER), std::nullopt);
}

TEST_F(EnqueueCommandTest, AFileElsewhereIsUploadedFromWhereItIsAndNotRegistered) {
  const auto wav = file(outside_ / "a.WAV");
  fs::create_symlink(wav, outside_ / "link.wav");
  auto args = enqueue_args(outside_ / "link.wav", "m-1", "New name");
  // Without a type in the request, the answer has to come from the file's extension, here in upper
  // case on the real file.
  args["request"].erase("mimeType");
  const Json id = call("enqueue_upload", args);
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_TRUE(fs::exists(wav));
  // The display name applies to recordings in the folder; a file elsewhere belongs to the user and
  // keeps its name.
  EXPECT_FALSE(fs::exists(outside_ / "New name.WAV"));
  const QueueEntry e = stored(id.get<std::string>());
  // The link is resolved before the path is stored, so the entry names a.WAV and not link.wav.
  EXPECT_EQ(e.file_path, fs::canonical(wav).string());
  EXPECT_EQ(e.mime_type, "audio/wav");
  EXPECT_EQ(row_path("m-1"), "no row");
}

TEST_F(EnqueueCommandTest, BadFilesAreRefusedBeforeTheDatabaseIsAsked) {
  // Any database access would now fail.
  exec_sql("ALTER TABLE upload_queue RENAME TO broken");
  const auto missing = outside_ / "missing.ogg";
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {file(outside_ / "notes.txt"), "error: Invalid file type for upload: .txt"},
      {file(outside_ / "README"), "error: Invalid file type for upload: ."},
      {file(outside_ / ".ogg"), "error: Invalid file type for upload: ."},
      {file(outside_ / "x."), "error: Invalid file type for upload: ."},
      {missing, "error: File not found: " + missing.string() + ": No such file or directory (os error 2)"},
  };
  // README has no dot, ".ogg" is a name that starts with its dot, and "x." has nothing after it:
  // three ways to have no extension, so the message ends in a bare dot.
  for (const auto& c : cases) EXPECT_EQ(call("enqueue_upload", enqueue_args(c.path, "m-1")), c.error) << c.path;
  // The name has an accepted extension, so this one gets past the type check and is refused for
  // being a directory.
  fs::create_directories(outside_ / "folder.ogg");
  EXPECT_EQ(call("enqueue_upload", enqueue_args(outside_ / "folder.ogg", "m-1")),
            "error: File not found: " + (outside_ / "folder.ogg").string() + ": Is a directory (os error 21)");
  // The counterpart to the cases above: a good file, with its extension in upper case, does reach
  // the database and fails there. That shows the renamed table would have been noticed.
  const Json broken = call("enqueue_upload", enqueue_args(file(outside_ / "fine.FLAC"), "m-1"));
  EXPECT_TRUE(broken.get<std::string>().starts_with("error: Database error: ")) << broken.dump();
}

TEST_F(EnqueueCommandTest, ASecondUploadOfASyncedMeetingIsADuplicate) {
  const auto first = file(folder_ / "recording_1.ogg");
  const Json id = call("enqueue_upload", enqueue_args(first, "m-1"));
  ASSERT_TRUE(id.is_string());
  // Comparing with true checks both that the call succeeded and that it changed the entry.
  // Beginning and finishing the attempt by hand brings the meeting to synced without a transfer.
  ASSERT_EQ(db_->begin_attempt(id.get<std::string>()), true);
  ASSERT_EQ(db_->finish_attempt(id.get<std::string>(), {"upload:m-1", "upload", "m-1", "completed", START, START}),
            true);
  const auto again = file(folder_ / "recording_2.ogg");
  // The meeting decides, not the file: recording_2.ogg was never uploaded, yet it is refused and
  // keeps its name.
  EXPECT_EQ(call("enqueue_upload", enqueue_args(again, "m-1", "Other")),
            "error: Duplicate: Upload for meeting m-1 already synced");
  EXPECT_TRUE(fs::exists(again));
  EXPECT_FALSE(fs::exists(folder_ / "Other.ogg"));
}

TEST_F(EnqueueCommandTest, TokenAndMinutesCommands) {
  EXPECT_EQ(call("update_upload_auth_token", Json{{"userId", "u-9"}, {"accessToken", "t-9"}}), nullptr);
  EXPECT_EQ(queue_->auth_token("u-9"), "t-9");
  EXPECT_EQ(call("update_upload_auth_token", Json{{"userId", "u-9"}, {"accessToken", ""}}), nullptr);
  EXPECT_EQ(queue_->auth_token("u-9"), "t-9");  // an empty token stores nothing
  EXPECT_EQ(call("clear_upload_auth_tokens", Json::object()), nullptr);
  EXPECT_EQ(queue_->auth_token("u-9"), std::nullopt);

  EXPECT_EQ(call("check_mom_idempotency", Json{{"meetingId", "m-1"}}), false);
  // Recorded on the queue directly, and the command sees it because both use the same queue.
  ASSERT_TRUE(queue_->record_mom_triggered("m-1").has_value());
  EXPECT_EQ(call("check_mom_idempotency", Json{{"meetingId", "m-1"}}), true);
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
