// "save_meeting_markdown" through the dispatcher: the name comes from the
// meeting's recording, else from the suggested stem, and always ends in .md.
#include "command_fixture.h"

namespace tervanholt::upload::queue_testing {
namespace {

class MinutesCommandTest : public CommandTest {
 protected:
  Json save(const std::string& meeting, const std::string& suggested, const std::string& contents = "# minutes") {
    return call("save_meeting_markdown",
                Json{{"meetingId", meeting}, {"suggestedStem", suggested}, {"contents", contents}});
  }
};

TEST_F(MinutesCommandTest, TheMinutesTakeTheNameOfTheMeetingsRecording) {
  const auto recording = file(folder_ / "recording_1.ogg");
  ASSERT_EQ(call("register_local_recording", Json{{"meetingId", "m-1"},
                                                  {"userId", USER},
                                                  {"filePath", recording.string()},
                                                  {"displayName", "Weekly sync"}}),
            (folder_ / "Weekly sync.ogg").string());
  EXPECT_EQ(save("m-1", "Ignored"), (folder_ / "Weekly sync.md").string());
  // A deleted recording's row still names the minutes.
  ASSERT_TRUE(db_->mark_recording_deleted("m-1").has_value());
  EXPECT_EQ(save("m-1", "Ignored", "# again"), (folder_ / "Weekly sync.md").string());

  // A recording whose name holds nothing visible names nothing: the minutes
  // keep their kind under the suggested stem, or the fallback.
  const auto invisible = file(folder_ / "\u200B\u2066.ogg");
  ASSERT_TRUE(call("register_local_recording",
                   Json{{"meetingId", "m-2"}, {"userId", USER}, {"filePath", invisible.string()}, {"displayName", nullptr}})
                  .is_string());
  EXPECT_EQ(save("m-2", "Retro"), (folder_ / "Retro.md").string());
  EXPECT_EQ(save("m-3", "\u200B . \u00AD"), (folder_ / "tervanholt-export.md").string());
}

TEST_F(MinutesCommandTest, WithoutARecordingTheSuggestedStemIsSanitised) {
  const struct {
    std::string meeting, suggested, name;
  } cases[] = {
      {"m-1", "Q1: plan?", "Q1 plan.md"},
      {"m-2", "", "tervanholt-export.md"},
      {"m-3", "...", "tervanholt-export (1).md"},
      {"m-4", "../../etc/passwd", "etcpasswd.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(save(c.meeting, c.suggested), (folder_ / c.name).string()) << c.suggested;
}

// The recording's row decides the name: a database that cannot give it
// fails the save rather than name the minutes otherwise.
TEST_F(MinutesCommandTest, AFailedRowReadIsTheCommandsError) {
  exec_sql("ALTER TABLE local_recordings RENAME TO broken");
  EXPECT_EQ(save("m-1", "Retro"), "error: Database error: no such table: local_recordings");
  EXPECT_FALSE(fs::exists(folder_ / "Retro.md"));
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
