/*
 * Checks how the download folder is found. parse_user_dir takes the text of a user-dirs.dirs file,
 * the key and the home folder, and gives a path or nullopt; Paths::from_env reads such a file from
 * the config folder and falls back to Downloads under HOME. The first test feeds text straight to
 * the parser, the second puts a real file in a temporary home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/paths.h"
#include "shell/user_dirs.h"
#include "support/process.h"

using namespace tervanholt;
namespace fs = std::filesystem;

TEST(UserDirs, ReadsTheDownloadFolderAsXdgUserDirDoes) {
  struct Case {
    std::string text;
    std::optional<fs::path> expect;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/h/Downloads"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/h/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/inbox/\"", "/srv/inbox"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/h"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "/h"},
      {"XDG_DOWNLOAD_DIR=\"${HOME}/dl\"", "/h/dl"},
      {"XDG_DOWNLOAD_DIR=$HOME/plain", "/h/plain"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/indented\"  # trailing comment", "/h/indented"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\" \\$5\"", "/h/My \"Files\" $5"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", "/h/b"},        // the last line wins
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"relative\"", "/h/a"},        // an invalid line is skipped
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$(rm -rf ~)\"", std::nullopt},                            // never run
      {"XDG_DOWNLOAD_DIR=\"$HOME/`id`\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"$HOME/other\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"", std::nullopt},
  };
  // Path equality is lexical, so "/h/" and "/h" differ and a trailing slash must really be gone
  // from the result. The text is printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(shell::parse_user_dir(c.text, "DOWNLOAD", "/h"), c.expect) << c.text;
}

TEST(UserDirs, ThePathResolverUsesTheConfiguredFolderElseHomeDownloads) {
  test_support::TempHome home;
  const fs::path config = fs::path(home.path()) / "cfg";
  fs::create_directories(config);
  std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config.string()}};
  EXPECT_EQ(shell::Paths::from_env(env).download_dir, fs::path(home.path()) / "Downloads");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before from_env reads it.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved files\"\n";
  EXPECT_EQ(shell::Paths::from_env(env).download_dir, fs::path(home.path()) / "Saved files");
  // A relative XDG_CONFIG_HOME is ignored for ~/.config.
  env["XDG_CONFIG_HOME"] = "cfg";
  // The file still lies in cfg, but ~/.config in this home has none, so the default comes back.
  EXPECT_EQ(shell::Paths::from_env(env).download_dir, fs::path(home.path()) / "Downloads");
}
