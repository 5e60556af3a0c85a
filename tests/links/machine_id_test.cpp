// The machine identifier from fixture machine-id files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/machine_id.h"
#include "platform/machine_id.h"
#include "support/process.h"

using namespace tervanholt;
namespace fs = std::filesystem;

namespace {

// The form a machine-id file holds: 32 lower-case hex digits, here without the line end.
constexpr const char* ID = "0123456789abcdef0123456789abcdef";

class MachineIdTest : public ::testing::Test {
 protected:
  // Writes a file into the test's private home and returns its path. A repeated name would
  // overwrite the earlier file, and a case table creates all its files before the first case runs,
  // so each case needs names of its own, such as "dbus2" and "dbus3".
  fs::path file(const std::string& name, const std::string& content) {
    const auto path = dir() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir() const { return fs::path(home_.path()); }
  test_support::TempHome home_;
};

TEST(MachineIdentifier, IsTheHmacSha256InLowerCaseHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(commands::machine_identifier("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The value below holds for this key alone. The check above passes its own key and has already
  // run when the test is skipped.
  if (commands::machine_id_key() != "tervanholtid") GTEST_SKIP() << "built with another key";
  EXPECT_EQ(commands::machine_identifier(ID, commands::machine_id_key()),
            "28b83dee2e4d7b1637c56b7b884d5064755a78acc9bdf3130af9de8e7c1fe3ef");
}

TEST_F(MachineIdTest, TheFirstFileHoldingAnIdIsUsed) {
  // One expected value serves all cases, so white space around the id, as in the tab and blank of
  // the last case, must be removed before hashing.
  const auto expected = commands::machine_identifier(ID, "abcdefghijkl");
  const auto missing = dir() / "missing";
  struct Case {
    std::vector<fs::path> files;
    const char* why;
  };
  // In the first case the second file holds a different id, so a match proves that the search
  // stopped at the first file.
  const Case cases[] = {
      {{file("etc", std::string(ID) + "\n"), file("dbus", "ffff\n")}, "the first file"},
      {{missing, file("dbus2", std::string(ID) + "\n")}, "the second when the first is missing"},
      {{file("empty", " \n"), file("dbus3", std::string(ID))}, "the second when the first is empty"},
      {{file("firstboot", "uninitialized\n"), file("dbus4", "\t" + std::string(ID) + " \n")},
       "the second while the first boot is not finished"},
  };
  for (const auto& c : cases) {
    auto id = commands::machine_id_from(c.files, "abcdefghijkl");
    ASSERT_TRUE(id) << c.why << ": " << id.error();
    EXPECT_EQ(*id, expected) << c.why;
  }
}

TEST_F(MachineIdTest, FailuresSayWhy) {
  const auto missing_a = dir() / "a";
  const auto missing_b = dir() / "b";
  fs::create_directory(dir() / "folder");
  struct Case {
    std::vector<fs::path> files;
    std::string error;
  };
  // A read error outweighs a missing file: the folder case reports Io although its second path
  // does not exist. MissingIdentifier is for the case where no file was there, and it names every
  // path tried. The file of 10000 bytes is refused for its size instead of being hashed.
  const Case cases[] = {
      {{missing_a, missing_b},
       "Failed to get machine ID: MissingIdentifier: Could not find a machine id in " + missing_a.string() + " or " +
           missing_b.string()},
      {{dir() / "folder", missing_b}, "Failed to get machine ID: Io: " + (dir() / "folder").string() + ": Is a directory (os error 21)"},
      {{file("latin1", "caf\xE9\n")}, "Failed to get machine ID: Utf8: Could not convert to utf8 string"},
      {{file("huge", std::string(10000, 'a'))}, "Failed to get machine ID: Io: " + (dir() / "huge").string() + ": larger than a machine id"},
  };
  for (const auto& c : cases) {
    auto id = commands::machine_id_from(c.files, "abcdefghijkl");
    ASSERT_FALSE(id) << c.error;
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(MachineId, ThisComputerGivesTheSameIdentifierEveryTime) {
  auto first = commands::this_machine_id();
  auto second = commands::this_machine_id();
  // The outcome depends on the computer running the test. Where no id can be read, both the value
  // and the checks on it are out of reach, so only the failure's prefix is tested.
  if (!platform::read_machine_id(platform::machine_id_files())) {
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("Failed to get machine ID: ")) << first.error();
    return;
  }
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  const auto text = first->get<std::string>();
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The raw id must not show up inside the identifier. Reading it again is fine here, as the
  // branch above has returned when there is none.
  EXPECT_EQ(text.find(*platform::read_machine_id(platform::machine_id_files())), std::string::npos);
}

}  // namespace
