/*
 * Starts the built program with its headless shell, writes three save_download commands to its
 * standard input and compares the answers with the files found on disk. A private home, whose
 * user-dirs.dirs names a folder with a space in it, supplies the target. Answers are collected by
 * id first, and the files are looked at afterwards, since an answer means that its save is done.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/answer_line.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace tervanholt;
using base::Json;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SaveDownload, LandsInTheConfiguredDownloadFolderThroughTheHeadlessFront) {
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  const fs::path home = program_env.home();
  const fs::path config = env["XDG_CONFIG_HOME"];
  std::ofstream(config / "user-dirs.dirs") << "# test\nXDG_DOWNLOAD_DIR=\"$HOME/Saved files\"\n";
  const fs::path folder = home / "Saved files";  // created by the first save

  // The program inherits the umask; its copies for the user follow it.
  const mode_t old_mask = ::umask(022);
  auto child = test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ::umask(old_mask);
  ASSERT_TRUE(child);
  // The zero byte and 0xFF must reach the file as raw bytes; text handling could stop at the one
  // or alter the other.
  const Json bytes = Json::array({0x4D, 0x69, 0x6E, 0x00, 0xFF});
  ASSERT_TRUE(child->write_line(
      Json{{"id", 1}, {"cmd", "save_download"}, {"args", {{"fileName", " Minutes: Q3/plan.md "}, {"contents", bytes}}}}
          .dump()));
  // The first name loses its outer spaces, colon and slash and becomes this same "Minutes
  // Q3plan.md", so the second save collides and gets " (1)" before the extension.
  ASSERT_TRUE(child->write_line(
      Json{{"id", 2}, {"cmd", "save_download"}, {"args", {{"fileName", "Minutes Q3plan.md"}, {"contents", {1}}}}}
          .dump()));
  // A right-to-left override cannot make "exe" read as the end of the name.
  ASSERT_TRUE(child->write_line(
      Json{{"id", 3}, {"cmd", "save_download"}, {"args", {{"fileName", "Invoice \u202Efdp.exe"}, {"contents", {2}}}}}
          .dump()));
  child->close_stdin();
  std::map<int, Json> answers;
  for (int i = 0; i < 3; ++i) {
    auto line = test_support::read_answer_line(*child);
    ASSERT_TRUE(line) << "answer " << i << " missing";
    auto j = Json::parse(*line);
    // Keyed by id, so the answers may arrive in any order.
    answers[j["id"].get<int>()] = j;
  }
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
  ASSERT_TRUE(answers[2].contains("ok")) << answers[2].dump();
  EXPECT_EQ(answers[1]["ok"], (folder / "Minutes Q3plan.md").string());
  EXPECT_EQ(answers[2]["ok"], (folder / "Minutes Q3plan (1).md").string());
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(read(folder / "Minutes Q3plan.md"), std::string("Min\0\xFF", 5));
  EXPECT_EQ(read(folder / "Minutes Q3plan (1).md"), std::string("\x01"));
  EXPECT_EQ(answers[3]["ok"], (folder / "Invoice fdp.exe").string());
  for (const char* name : {"Minutes Q3plan.md", "Minutes Q3plan (1).md", "Invoice fdp.exe"}) {
    // Mask 022 takes write access for group and others from 0666, which leaves 0644.
    EXPECT_EQ(fs::status(folder / name).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << name;
  }
  EXPECT_FALSE(fs::exists(home / "Downloads"));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}
