// The real program through its JSON-lines front: a recording it made is
// registered under a display name, and its minutes are saved twice with the
// user's edit in between.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "headless_program.h"
#include "support/fake_backend.h"
#include "upload/supabase_config.h"

namespace tervanholt::upload::queue_testing {
namespace {

// Today's UTC date as text such as "2023-11-14". The ten characters and the terminator fit the
// 16-byte buffer, and strftime's return value, which leaves out the terminator, sets the string's
// length.
std::string utc_date() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &tm));
}

TEST(ProgramMinutes, ARegisteredRecordingAndItsMinutesLieSideBySide) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  test::FakeBackend backend(SupabaseConfig::defaults().publishable_key);
  // With TZ at UTC0, even a date the program takes in local time agrees with utc_date().
  Program program(program_env, backend.base_url(), {{"TZ", "UTC0"}});
  ASSERT_TRUE(program.running());

  auto started = program.call("start_recording", Json{{"sources", {"system"}}, {"projectId", "p-1"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto stopped = program.call("stop_recording", Json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const fs::path recorded = stopped["ok"]["data"].get<std::string>();
  const fs::path folder = recorded.parent_path();

  auto registered = program.call("register_local_recording", Json{{"meetingId", "m-1"},
                                                                  {"userId", "u-1"},
                                                                  {"filePath", recorded.string()},
                                                                  {"displayName", "Weekly sync"}});
  ASSERT_TRUE(registered.contains("ok")) << registered.dump();
  // The answer is the new path: same folder, display name as stem, .ogg kept. The final listing
  // shows that the name in `recorded` is gone.
  EXPECT_EQ(registered["ok"], (folder / "Weekly sync.ogg").string());

  // The stem given here must lose to the display name registered for m-1.
  const Json minutes = {{"meetingId", "m-1"}, {"suggestedStem", "Ignored"}, {"contents", "# Weekly sync\n"}};
  auto first = program.call("save_meeting_markdown", minutes);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"], (folder / "Weekly sync.md").string());
  // The temporary stream closes at the end of this statement, so the note is on disk before the
  // second save.
  std::ofstream(folder / "Weekly sync.md", std::ios::app) << "my own note\n";

  // The date is taken on both sides of the save because midnight may fall in between: with
  // 2023-11-14 before and 2023-11-15 after, either name passes.
  const std::string before = utc_date();
  auto second = program.call("save_meeting_markdown", minutes);
  const std::string after = utc_date();
  ASSERT_TRUE(second.contains("ok")) << second.dump();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorted, the dated name comes first, since a space precedes a
  // dot.
  std::sort(names.begin(), names.end());
  const auto expected = [&](const std::string& date) {
    return std::vector<std::string>{"Weekly sync (updated " + date + ").md", "Weekly sync.md", "Weekly sync.ogg"};
  };
  EXPECT_TRUE(names == expected(before) || names == expected(after)) << ::testing::PrintToString(names);
  // The second save left the edited file untouched and put its contents beside it.
  EXPECT_EQ(read_all(folder / "Weekly sync.md"), "# Weekly sync\nmy own note\n");
  program.quit();
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing
