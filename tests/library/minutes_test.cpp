// Minutes files on real files: the state table of a meeting's saves, the
// dated name in the local time zone, failures that leave nothing behind,
// concurrent saves, and the hash against b3sum.
#include "upload/minutes.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library_fixture.h"
#include "support/b3sum.h"
#include "support/requirement.h"

namespace tervanholt::upload::library_testing {
namespace {

// 2025-03-14 23:30:00 UTC.
const UtcTime LATE_EVENING{seconds(1'741'995'000)};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets TZ for the test and restores it after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class MinutesTest : public LibraryTest {
 protected:
  std::expected<fs::path, std::string> save(const std::string& contents, const std::string& meeting = "m-1",
                                            const std::string& stem = "Weekly sync") {
    return write_vault_note(*db_, folder_, meeting, stem, contents);
  }
  std::optional<std::pair<std::string, std::string>> note(const std::string& meeting = "m-1") const {
    auto n = db_->get_vault_note(meeting);
    EXPECT_TRUE(n.has_value());
    return n ? *n : std::nullopt;
  }
  // Every name in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string hash(const std::string& s) {
    return minutes_hash(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  ScopedTz tz_{"UTC0"};
};

TEST_F(MinutesTest, TheStatesOfAMeetingsMinutes) {
  clock_->set_utc(LATE_EVENING);
  const fs::path first = folder_ / "Weekly sync.md";

  // No row: the stem's file, remembered with its hash.
  EXPECT_EQ(save("# v1"), first);
  EXPECT_EQ(read(first), "# v1");
  EXPECT_EQ(note(), std::make_pair(first.string(), hash("# v1")));

  // Unchanged since the last save: replaced in place, same path, no other file.
  EXPECT_EQ(save("# v2"), first);
  EXPECT_EQ(read(first), "# v2");
  EXPECT_EQ(note(), std::make_pair(first.string(), hash("# v2")));
  EXPECT_EQ(save("# v2"), first);
  EXPECT_EQ(names(), (std::vector<std::string>{"Weekly sync.md"}));

  // Edited by the user: left alone; a dated file is written and remembered.
  std::ofstream(first, std::ios::binary | std::ios::app) << "\nmy note";
  const fs::path dated = folder_ / "Weekly sync (updated 2025-03-14).md";
  EXPECT_EQ(save("# v3"), dated);
  EXPECT_EQ(read(first), "# v2\nmy note");
  EXPECT_EQ(read(dated), "# v3");
  EXPECT_EQ(note(), std::make_pair(dated.string(), hash("# v3")));
  // The next save, with no edit, replaces the dated file.
  EXPECT_EQ(save("# v4"), dated);
  EXPECT_EQ(read(dated), "# v4");
  // A second edit on the same day gets a number.
  std::ofstream(dated, std::ios::binary | std::ios::app) << "!";
  EXPECT_EQ(save("# v5"), folder_ / "Weekly sync (updated 2025-03-14) (1).md");

  // Missing: the stem's file again (numbered: the first one still exists).
  fs::remove(folder_ / "Weekly sync (updated 2025-03-14) (1).md");
  EXPECT_EQ(save("# v6"), folder_ / "Weekly sync (1).md");
  EXPECT_EQ(read(first), "# v2\nmy note");
}

TEST_F(MinutesTest, ARememberedFileThatIsNoLongerUsableStartsOver) {
  const fs::path elsewhere = home() / "elsewhere" / "Weekly sync.md";
  const fs::path nested = folder_ / "sub" / "Weekly sync.md";
  const fs::path folder_itself = folder_ / "Weekly sync.d";
  fs::create_directories(folder_itself);
  const struct {
    const char* what;
    fs::path remembered;
  } cases[] = {
      {"outside the folder", elsewhere},
      {"below the folder", nested},
      {"a folder", folder_itself},
  };
  int meeting = 0;
  for (const auto& c : cases) {
    if (!fs::is_directory(c.remembered)) plant(c.remembered, "# old");
    const std::string id = fmt::format("m-{}", ++meeting);
    ASSERT_TRUE(db_->set_vault_note(id, c.remembered.string(), hash("# old")).has_value());
    auto written = save("# new", id, fmt::format("Meeting {}", meeting));
    ASSERT_TRUE(written.has_value()) << c.what << ": " << written.error();
    EXPECT_EQ(*written, folder_ / fmt::format("Meeting {}.md", meeting)) << c.what;
    if (!fs::is_directory(c.remembered)) {
      EXPECT_EQ(read(c.remembered), "# old") << c.what;
    }
    EXPECT_EQ(note(id)->first, written->string()) << c.what;
  }
}

TEST_F(MinutesTest, TheDateOfAnUpdatedFileIsTheLocalDate) {
  const struct {
    const char* tz;
    UtcTime at;
    const char* date;
  } cases[] = {
      {"UTC0", LATE_EVENING, "2025-03-14"},
      {"JST-9", LATE_EVENING - hours(8) - minutes(31), "2025-03-14"},  // 23:59 local
      {"JST-9", LATE_EVENING - hours(8) - minutes(29), "2025-03-15"},  // 00:01 local
      {"EST5", LATE_EVENING + hours(5) + minutes(29), "2025-03-14"},   // 23:59 local, next day in UTC
      {"EST5", LATE_EVENING + hours(5) + minutes(31), "2025-03-15"},   // 00:01 local
  };
  int meeting = 0;
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    clock_->set_utc(c.at);
    const std::string id = fmt::format("m-{}", ++meeting);
    const std::string stem = fmt::format("Sync {}", meeting);
    ASSERT_TRUE(save("# a", id, stem).has_value());
    std::ofstream(folder_ / (stem + ".md"), std::ios::app) << "edit";
    EXPECT_EQ(save("# b", id, stem), folder_ / fmt::format("{} (updated {}).md", stem, c.date)) << c.tz;
  }
}

int failing_rename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(MinutesTest, AFailedReplacementLeavesTheFileTheRowAndNoTemporaryFile) {
  ASSERT_TRUE(save("# v1").has_value());
  const auto before = note();
  auto failed = detail::write_vault_note(*db_, folder_, "m-1", "Weekly sync",
                                         std::span(reinterpret_cast<const std::uint8_t*>("# v2"), 4), failing_rename);
  EXPECT_EQ(failed, std::unexpected(std::string("Could not save the minutes: Invalid cross-device link (os error 18)")));
  EXPECT_EQ(read(folder_ / "Weekly sync.md"), "# v1");
  EXPECT_EQ(note(), before);
  EXPECT_EQ(names(), (std::vector<std::string>{"Weekly sync.md"}));
}

TEST_F(MinutesTest, ALeftoverTemporaryNameNeverBlocksASave) {
  ASSERT_TRUE(save("# v1").has_value());
  // What an older program or a crash may have left, as file and as folder.
  plant(folder_ / ".Weekly sync.md.tmp", "stale");
  fs::create_directories(folder_ / ".Weekly sync.md.tmp.d");
  EXPECT_EQ(save("# v2"), folder_ / "Weekly sync.md");
  EXPECT_EQ(read(folder_ / "Weekly sync.md"), "# v2");
  EXPECT_EQ(names(), (std::vector<std::string>{".Weekly sync.md.tmp", ".Weekly sync.md.tmp.d", "Weekly sync.md"}));
}

TEST_F(MinutesTest, ConcurrentSavesOfOneMeetingLeaveOneFileMatchingItsRow) {
  ASSERT_TRUE(save("# start").has_value());
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(fmt::format("# version {}\n{}", i, std::string(4096 + i * 977, 'a' + i)));
  std::vector<std::expected<fs::path, std::string>> results(texts.size());
  {
    std::vector<std::jthread> savers;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      savers.emplace_back([&, i] { results[i] = save(texts[i]); });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r, folder_ / "Weekly sync.md");
  EXPECT_EQ(names(), (std::vector<std::string>{"Weekly sync.md"}));
  const std::string final_text = read(folder_ / "Weekly sync.md");
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_EQ(note()->second, hash(final_text));
}

TEST_F(MinutesTest, DatabaseFailures) {
  // Reading the row fails: nothing is written.
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("ALTER TABLE vault_notes RENAME TO vault_notes_away").has_value());
  }
  auto failed = save("# v1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Database error: ")) << failed.error();
  EXPECT_TRUE(names().empty());
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("ALTER TABLE vault_notes_away RENAME TO vault_notes").has_value());
  }
}

// A database that takes no writes (read-only, full): a save that cannot
// record its row leaves the folder as it was, however often it is retried,
// and the remembered file is still the program's once writes work again.
TEST_F(MinutesTest, ASaveWhoseRowCannotBeWrittenChangesNothingOnDisk) {
  auto refuse_writes = [this] {
    auto c = raw();
    for (const char* op : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(c.exec(fmt::format("CREATE TRIGGER no_{0} BEFORE {0} ON vault_notes BEGIN SELECT RAISE(ABORT, "
                                     "'attempt to write a readonly database'); END",
                                     op)
                             .c_str())
                      .has_value());
    }
  };
  auto allow_writes = [this] {
    auto c = raw();
    ASSERT_TRUE(c.exec("DROP TRIGGER no_INSERT; DROP TRIGGER no_UPDATE").has_value());
  };
  const auto refused = std::unexpected(std::string("Database error: attempt to write a readonly database"));

  refuse_writes();
  for (int retry = 0; retry < 3; ++retry) EXPECT_EQ(save("# v1"), refused);
  EXPECT_TRUE(names().empty());

  allow_writes();
  ASSERT_EQ(save("# v1"), folder_ / "Weekly sync.md");
  const auto before = note();
  refuse_writes();
  EXPECT_EQ(save("# v2"), refused);
  EXPECT_EQ(read(folder_ / "Weekly sync.md"), "# v1");
  EXPECT_EQ(names(), (std::vector<std::string>{"Weekly sync.md"}));

  allow_writes();
  EXPECT_EQ(note(), before);
  EXPECT_EQ(save("# v2"), folder_ / "Weekly sync.md");  // replaced, not taken for an edit
  EXPECT_EQ(names(), (std::vector<std::string>{"Weekly sync.md"}));
}

// Minutes lie beside the recordings for the user alone, whatever the umask.
TEST_F(MinutesTest, MinutesFilesAreTheUsersAlone) {
  const mode_t old_mask = ::umask(022);
  const auto first = save("# v1");
  const auto replaced = save("# v2");
  plant(folder_ / "Weekly sync.md", "# edited");
  const auto dated = save("# v3");
  ::umask(old_mask);
  for (const auto& written : {first, replaced, dated}) {
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(fs::status(*written).permissions(), fs::perms::owner_read | fs::perms::owner_write) << *written;
  }
  EXPECT_NE(*dated, *first);
}

TEST(MinutesHash, EqualsB3sum) {
  REQUIRE_AVAILABLE(test_support::b3sum_available(), "b3sum", "scripts/packages-test.txt");
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{1} << 20}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    EXPECT_EQ(minutes_hash(bytes), test_support::b3sum_hex(bytes)) << n;
  }
}

}  // namespace
}  // namespace tervanholt::upload::library_testing
