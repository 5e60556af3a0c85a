// The local-library commands through the dispatcher: retention, the folder,
// a meeting's recording (look-up, reveal, copy), discarding, marking
// processed and registering.
#include <fmt/format.h>

#include "command_fixture.h"
#include "upload/local_retention.h"
#include "upload/retention_sweep.h"

namespace tervanholt::upload::queue_testing {
namespace {

using platform::OpenerError;
using platform::RecordingOpener;

// Drives the local-library commands and compares their JSON answers with the files in the
// recordings folder, the rows in local_recordings, the stored retention setting and the calls the
// shell's opener has noted. Most tests first register a file through the command, so that a row
// ties the meeting to a path, and then change one side: the row through db_, the file through the
// file system, or the table through SQL. Retention links the commands, because setting a policy or
// marking a recording processed can run a sweep that deletes files.
class LibraryCommandTest : public CommandTest {
 protected:
  Json register_args(const fs::path& path, const std::string& meeting, Json display_name = nullptr) {
    return Json{{"meetingId", meeting}, {"userId", USER}, {"filePath", path.string()}, {"displayName", display_name}};
  }
  // Reads the stored word itself, past the command's translation. A failed read fails the test, so
  // an empty result stands for a setting that was never written.
  std::optional<std::string> setting() const {
    auto s = db_->get_setting(std::string(LOCAL_RETENTION_KEY));
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
};

TEST_F(LibraryCommandTest, RetentionIsStoredInItsSettingsWordAndAnsweredInItsJsonWord) {
  // Nothing has been stored yet, so this is the default policy.
  EXPECT_EQ(call("get_local_retention"), "keep_until_deleted");
  const struct {
    std::string word, stored;
  } cases[] = {
      {"days30", "days_30"},
      {"after_upload_and_transcription", "after_upload_and_transcription"},
      {"keep_until_deleted", "keep_until_deleted"},
  };
  for (const auto& c : cases) {
    // The expected object is in parentheses because the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces. The counts are zero as no recording is
    // registered.
    EXPECT_EQ(call("set_local_retention", Json{{"retention", c.word}}),
              (Json{{"deleted", 0}, {"alreadyGone", 0}, {"failed", 0}}))
        << c.word;
    EXPECT_EQ(setting(), c.stored);
    EXPECT_EQ(call("get_local_retention"), c.word);
  }
  // The settings word is no JSON word.
  EXPECT_TRUE(call("set_local_retention", Json{{"retention", "days_30"}}).get<std::string>().starts_with("error: "));
  // The loop ended on "keep_until_deleted", so finding it still there shows that the refused word
  // was not stored.
  EXPECT_EQ(setting(), "keep_until_deleted");
}

TEST_F(LibraryCommandTest, SettingAStricterRetentionSweepsAtOnce) {
  const auto done = file(folder_ / "recording_done.ogg");
  const auto open = file(folder_ / "recording_open.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(done, "m-done")).is_string());
  ASSERT_TRUE(call("register_local_recording", register_args(open, "m-open")).is_string());
  // Registering marks a recording as local-only, so no upload is waited for: the processed time
  // alone makes m-done ready for deletion, while m-open still lacks it.
  ASSERT_TRUE(db_->mark_recording_processed("m-done").has_value());

  EXPECT_EQ(call("set_local_retention", Json{{"retention", "after_upload_and_transcription"}}),
            (Json{{"deleted", 1}, {"alreadyGone", 0}, {"failed", 0}}));
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(open));
  // The sweep deletes the file but keeps the row and notes the time in it.
  EXPECT_TRUE(recording_row("m-done")->deleted_at.has_value());

  // Marking the other one processed runs the sweep too.
  EXPECT_EQ(call("mark_local_recording_processed", Json{{"meetingId", "m-open"}}), nullptr);
  EXPECT_FALSE(fs::exists(open));
  EXPECT_TRUE(recording_row("m-open")->processed_at.has_value());
  // A meeting without a row changes nothing and succeeds.
  EXPECT_EQ(call("mark_local_recording_processed", Json{{"meetingId", "m-none"}}), nullptr);
}

TEST_F(LibraryCommandTest, DatabaseFailuresAreTheCommandsErrorsAndNoSweepRuns) {
  const auto done = file(folder_ / "recording_done.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(done, "m-done")).is_string());
  ASSERT_TRUE(db_->mark_recording_processed("m-done").has_value());
  exec_sql("CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'locked'); END");
  // The recording is already processed, so a sweep under this policy would delete it. Its survival
  // below shows that a setting that could not be saved starts no sweep.
  EXPECT_EQ(call("set_local_retention", Json{{"retention", "after_upload_and_transcription"}}),
            "error: Database error: locked");
  EXPECT_TRUE(fs::exists(done));

  const auto open = file(folder_ / "recording_open.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(open, "m-open")).is_string());
  // Created after m-open is registered; it blocks the update that marks the row processed.
  exec_sql("CREATE TRIGGER no_update BEFORE UPDATE ON local_recordings BEGIN SELECT RAISE(ABORT, 'busy'); END");
  EXPECT_EQ(call("mark_local_recording_processed", Json{{"meetingId", "m-open"}}), "error: Database error: busy");

  // A sweep that cannot read the recordings swept nothing: that is no
  // report of zeros.
  exec_sql("DROP TRIGGER no_settings; ALTER TABLE local_recordings RENAME TO broken");
  EXPECT_EQ(call("set_local_retention", Json{{"retention", "days30"}}),
            "error: Database error: no such table: local_recordings");
}

TEST_F(LibraryCommandTest, TheRecordingsFolderIsSummarisedAndRevealedThroughTheOpener) {
  file(folder_ / "a.ogg", "12345");
  file(folder_ / "b.WAV", "123");
  file(folder_ / "chunk_s1_1.ogg", "chunk");
  file(folder_ / "notes.md", "# minutes");
  // 5 bytes in a.ogg and 3 in b.WAV make 8. The chunk and the notes are left out, and the
  // extension's case does not matter.
  EXPECT_EQ(call("get_recordings_folder"), (Json{{"path", folder_.string()}, {"count", 2}, {"totalBytes", 8}}));

  EXPECT_EQ(call("reveal_recordings_folder"), nullptr);
  // The folder itself is opened, with OpenPath; a single recording is shown with Reveal.
  EXPECT_EQ(shell_.opener().calls(),
            (std::vector<RecordingOpener::Call>{{RecordingOpener::Call::Kind::OpenPath, folder_.string()}}));

  shell_.opener().fail_with(OpenerError{OpenerError::Kind::LaunchFailed, "no file manager"});
  EXPECT_EQ(call("reveal_recordings_folder"), "error: Could not open the recordings folder: no file manager");
}

TEST_F(LibraryCommandTest, TheRecordingsFolderThatCannotBeMadeFailsTheFolderCommandsAndASweep) {
  // A file where the folder's parent should be.
  fs::remove_all(folder_);
  // The parent has to go as well, so that a plain file can take its name and the folder cannot be
  // created beneath it.
  fs::remove_all(folder_.parent_path());
  file(folder_.parent_path(), "in the way");
  for (const char* command : {"get_recordings_folder", "reveal_recordings_folder"}) {
    const Json answer = call(command);
    EXPECT_TRUE(answer.get<std::string>().starts_with("error: Could not open the recordings folder: ")) << answer;
  }
  EXPECT_TRUE(call("discard_recording_file", Json{{"filePath", (folder_ / "recording_1.ogg").string()}})
                  .get<std::string>()
                  .starts_with("error: Could not open the recordings folder: "));
  // The folder is checked before the opener is asked, so reveal_recordings_folder left no call.
  EXPECT_TRUE(shell_.opener().calls().empty());
  // A policy that sweeps cannot sweep without the folder: no report of
  // zeros. One that keeps everything needs no folder.
  EXPECT_TRUE(call("set_local_retention", Json{{"retention", "days30"}})
                  .get<std::string>()
                  .starts_with("error: Could not open the recordings folder: "));
  // The setting is stored before the sweep and is not taken back when the sweep fails.
  EXPECT_EQ(setting(), "days_30");
  EXPECT_EQ(call("set_local_retention", Json{{"retention", "keep_until_deleted"}}),
            (Json{{"deleted", 0}, {"alreadyGone", 0}, {"failed", 0}}));
}

// Null when the recording is not here; a database that cannot say is an
// error, never "not here".
TEST_F(LibraryCommandTest, AMeetingsLocalRecordingIsNullOnlyWhenItIsNotHere) {
  const auto kept = file(folder_ / "Weekly sync.ogg", "0123456789");
  const auto gone = file(folder_ / "Gone.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(kept, "m-kept")).is_string());
  ASSERT_TRUE(call("register_local_recording", register_args(gone, "m-gone")).is_string());
  // Deleted behind the database's back: the row for m-gone still names the file.
  fs::remove(gone);

  // The path comes from the row, and the size matches the ten bytes written above.
  EXPECT_EQ(call("get_meeting_local_recording", Json{{"meetingId", "m-kept"}}),
            (Json{{"path", kept.string()}, {"sizeBytes", 10}}));
  // The two ways to be absent, no row at all and a row whose file is gone, give the same null.
  EXPECT_EQ(call("get_meeting_local_recording", Json{{"meetingId", "m-none"}}), nullptr);
  EXPECT_EQ(call("get_meeting_local_recording", Json{{"meetingId", "m-gone"}}), nullptr);
  exec_sql("ALTER TABLE local_recordings RENAME TO broken");
  EXPECT_EQ(call("get_meeting_local_recording", Json{{"meetingId", "m-kept"}}),
            "error: Database error: no such table: local_recordings");
}

TEST_F(LibraryCommandTest, RevealingAMeetingsRecordingSelectsItInTheFileManager) {
  const auto kept = file(folder_ / "Weekly sync.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(kept, "m-1")).is_string());
  EXPECT_EQ(call("reveal_meeting_recording", Json{{"meetingId", "m-1"}}), nullptr);
  EXPECT_EQ(shell_.opener().calls(),
            (std::vector<RecordingOpener::Call>{{RecordingOpener::Call::Kind::Reveal, kept.string()}}));

  shell_.opener().fail_with(OpenerError{OpenerError::Kind::LaunchFailed, "no file manager"});
  EXPECT_EQ(call("reveal_meeting_recording", Json{{"meetingId", "m-1"}}),
            "error: Could not show the recording: no file manager");
  // The opener is still set to fail, yet the answer is about the missing row: the recording is
  // looked up before the opener is called.
  EXPECT_EQ(call("reveal_meeting_recording", Json{{"meetingId", "m-none"}}),
            "error: This meeting's recording isn't on this computer.");
  fs::remove(kept);
  // The row is still there but its file is not, and this case has its own wording, "no longer".
  EXPECT_EQ(call("reveal_meeting_recording", Json{{"meetingId", "m-1"}}),
            "error: This meeting's recording is no longer on this computer.");
  // One call that worked and one that failed, as the opener notes both. The two refusals never
  // reached it.
  EXPECT_EQ(shell_.opener().calls().size(), 2u);
}

TEST_F(LibraryCommandTest, CopyingIntoDownloadsTwiceGivesANumberedSecondCopy) {
  const auto kept = file(folder_ / "Weekly sync.ogg", "OggS bytes");
  ASSERT_TRUE(call("register_local_recording", register_args(kept, "m-1")).is_string());
  EXPECT_EQ(call("copy_meeting_recording_to_downloads", Json{{"meetingId", "m-1"}}),
            (downloads() / "Weekly sync.ogg").string());
  // The number goes before the extension, so the copy stays an .ogg file, and the first copy is
  // not overwritten.
  EXPECT_EQ(call("copy_meeting_recording_to_downloads", Json{{"meetingId", "m-1"}}),
            (downloads() / "Weekly sync (1).ogg").string());
  // The original is read too, since the command must copy the recording and not move it.
  for (const auto& copy : {downloads() / "Weekly sync.ogg", downloads() / "Weekly sync (1).ogg", kept}) {
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OggS bytes") << copy;
  }
  EXPECT_EQ(call("copy_meeting_recording_to_downloads", Json{{"meetingId", "m-none"}}),
            "error: This meeting's recording isn't on this computer.");
}

TEST_F(LibraryCommandTest, DiscardingRemovesOnlyAnUnreferencedUnsavedRecording) {
  const auto unsaved = file(folder_ / "recording_1.ogg");
  const auto registered = file(folder_ / "recording_2.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(registered, "m-2")).is_string());
  EXPECT_EQ(call("discard_recording_file", Json{{"filePath", unsaved.string()}}), nullptr);
  EXPECT_FALSE(fs::exists(unsaved));
  // A row refers to this file, so discarding it would leave the meeting pointing at nothing.
  EXPECT_TRUE(call("discard_recording_file", Json{{"filePath", registered.string()}})
                  .get<std::string>()
                  .starts_with("error: "));
  EXPECT_TRUE(fs::exists(registered));
  // Named like a recording and without a row, so its place outside the folder is what sets it
  // apart from the first file.
  const auto outside = file(outside_ / "recording_3.ogg");
  EXPECT_TRUE(
      call("discard_recording_file", Json{{"filePath", outside.string()}}).get<std::string>().starts_with("error: "));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LibraryCommandTest, RegisteringRenamesToTheDisplayNameAndRecordsALocalOnlyRecording) {
  const auto recording = file(folder_ / "recording_1.ogg");
  EXPECT_EQ(call("register_local_recording", register_args(recording, "m-1", "  Weekly: sync ")),
            (folder_ / "Weekly sync.ogg").string());
  EXPECT_FALSE(fs::exists(recording));
  const auto row = recording_row("m-1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->file_path, (folder_ / "Weekly sync.ogg").string());
  EXPECT_EQ(row->user_id, USER);
  // Marks the recording as local-only: it was registered without being queued for upload.
  EXPECT_TRUE(row->upload_skipped);
  // The test clock has not been moved, so the creation time is exactly START.
  EXPECT_EQ(row->created_at, START);
  EXPECT_FALSE(row->synced_at || row->processed_at || row->deleted_at);

  // Null, empty and blank display names keep the file's name.
  int n = 2;
  // U+3000 is the ideographic space, which counts as blank just like a space or a tab. The answer
  // is then the path that was passed in.
  for (const Json& name : {Json(nullptr), Json(""), Json(" \t\u3000")}) {
    const auto other = file(folder_ / fmt::format("recording_{}.ogg", n));
    EXPECT_EQ(call("register_local_recording", register_args(other, fmt::format("m-{}", n), name)), other.string())
        << name;
    ++n;
  }
  // A name already taken gets a number.
  const auto again = file(folder_ / "recording_9.ogg");
  // "Weekly sync.ogg" was taken by the first recording of this test, and that file must not be
  // overwritten.
  EXPECT_EQ(call("register_local_recording", register_args(again, "m-9", "Weekly sync")),
            (folder_ / "Weekly sync (1).ogg").string());
}

TEST_F(LibraryCommandTest, ReRegisteringAMeetingWithANewFileDoesNotInheritTheOldFilesTimes) {
  const auto old_file = file(folder_ / "recording_1.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(old_file, "m-1")).is_string());
  ASSERT_TRUE(db_->mark_recording_processed("m-1").has_value());
  // Written through db_ and not with set_local_retention, because the command would sweep at once
  // and delete the old file, which is already processed and is needed again below.
  ASSERT_TRUE(db_->set_setting(std::string(LOCAL_RETENTION_KEY), "after_upload_and_transcription").has_value());
  // The same file again keeps its times.
  clock_->advance(hours(1));
  ASSERT_TRUE(call("register_local_recording", register_args(old_file, "m-1")).is_string());
  EXPECT_EQ(recording_row("m-1")->created_at, START);
  EXPECT_TRUE(recording_row("m-1")->processed_at.has_value());

  // A new file is a new recording: not processed, so the next sweep keeps it.
  const auto new_file = file(folder_ / "recording_2.ogg");
  ASSERT_TRUE(call("register_local_recording", register_args(new_file, "m-1")).is_string());
  const auto row = recording_row("m-1");
  // The meeting has one row, and it now names the new file. Had it kept the old processed time,
  // the sweep below would delete a recording that nobody has transcribed yet.
  EXPECT_EQ(row->file_path, new_file.string());
  EXPECT_EQ(row->created_at, START + hours(1));
  EXPECT_FALSE(row->processed_at || row->synced_at || row->deleted_at);
  // Called directly so that the sweep runs under the policy stored above. An empty report also
  // means that the old file, which the row no longer names, was not counted.
  EXPECT_EQ(sweep_local_recordings(*db_), SweepReport{});
  EXPECT_TRUE(fs::exists(new_file));
}

TEST_F(LibraryCommandTest, AFailedRegistrationGivesTheFileItsNameBack) {
  const auto recording = file(folder_ / "recording_1.ogg");
  // Blocks the insert of the row, so the failure comes from the database and not from a check on
  // the file.
  exec_sql("CREATE TRIGGER no_insert BEFORE INSERT ON local_recordings BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_EQ(call("register_local_recording", register_args(recording, "m-1", "Retro")), "error: Database error: full");
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_FALSE(fs::exists(folder_ / "Retro.ogg"));
  // The read itself succeeds and finds nothing: the failed registration left no row.
  EXPECT_EQ(recording_row("m-1"), std::nullopt);
}

TEST_F(LibraryCommandTest, RegisteringRefusesAnythingButARecordingFileInTheFolder) {
  const auto outside = file(outside_ / "recording_1.ogg");
  const auto chunk = file(folder_ / "chunk_s1_1.ogg");
  const auto session = file(folder_ / "session_s1.json");
  const auto text = file(folder_ / "notes.txt");
  fs::create_directories(folder_ / "sub.ogg");
  // The first case fails on its place. The others are in the folder or are the folder itself, and
  // fail on what they are: a directory, even one named like a recording, a chunk, a session file
  // or a text file.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {outside, "error: Access denied: path is outside the recordings directory"},
      {folder_, "error: Access denied: not a recording in the recordings directory"},
      {folder_ / "sub.ogg", "error: Access denied: not a recording in the recordings directory"},
      {chunk, "error: Access denied: not a recording in the recordings directory"},
      {session, "error: Access denied: not a recording in the recordings directory"},
      {text, "error: Access denied: not a recording in the recordings directory"},
  };
  for (const auto& c : cases) {
    // A display name is sent along so that a rename made before the check would show up as a
    // Renamed.ogg, which is looked for below in both folders.
    const Json answer = call("register_local_recording", register_args(c.path, "m-1", "Renamed"));
    EXPECT_EQ(answer, c.error) << c.path;
  }
  const Json missing = call("register_local_recording", register_args(folder_ / "missing.ogg", "m-1", "Renamed"));
  // The exact text is left open here; what counts is that a missing file is an error and adds no
  // row.
  EXPECT_TRUE(missing.get<std::string>().starts_with("error: ")) << missing;
  for (const auto& p : {outside, chunk, session, text}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(folder_ / "Renamed.ogg"));
  EXPECT_FALSE(fs::exists(outside_ / "Renamed.ogg"));
  EXPECT_EQ(recording_row("m-1"), std::nullopt);
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
