/*
 * Builds a throwaway desktop under /tmp before the first test and points the process's environment
 * at it. Static initialisation registers an environment with GoogleTest, whose SetUp writes the
 * handler script, its desktop entry and the default associations, starts the bus, sets the
 * variables and at last publishes the result through g_env. The handler runs as a process of its
 * own, so the opened.log file is the only channel back: the script appends a line for each start
 * and DesktopEnv::opened reads them.
 */
#include "desktop_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/session_bus.h"

namespace tervanholt::test_support {

namespace {

namespace fs = std::filesystem;

// Null until SetUp has run to its end, so DesktopEnv::get() must not be called from a static
// initialiser.
DesktopEnv* g_env = nullptr;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/th-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    env_.root = tmpl;
    const fs::path root = env_.root;
    for (const char* dir : {"share/applications", "data", "config", "config-dirs", "cache", "run"})
      fs::create_directories(root / dir);
    // The XDG rules want a runtime folder that only its owner can enter.
    fs::permissions(root / "run", fs::perms::owner_all);
    {
      // The inner scope closes the stream, so the script is complete on disk and no longer open
      // for writing when something executes it.
      std::ofstream script(root / "handler.sh");
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root / "opened.log").string() << "'\n";
    }
    fs::permissions(root / "handler.sh", fs::perms::owner_all);
    std::ofstream(root / "share/applications/th-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << (root / "handler.sh").string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\nNoDisplay=true\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=th-test-handler.desktop\n"
           "x-scheme-handler/mailto=th-test-handler.desktop\ninode/directory=th-test-handler.desktop\n";
    ASSERT_TRUE(bus_.start());
    env_.bus_address_ = bus_.address();
    const std::vector<std::pair<const char*, std::string>> vars = {
        {"HOME", root.string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_DATA_DIRS", (root / "share").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_CONFIG_DIRS", (root / "config-dirs").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"GIO_USE_VFS", "local"},
        {"GIO_USE_VOLUME_MONITOR", "unix"},
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
    };
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DISPLAY");
    g_env = &env_;
  }

  void TearDown() override {
    bus_.stop();
    std::error_code ec;
    if (!env_.root.empty()) fs::remove_all(env_.root, ec);
  }

 private:
  DesktopEnv env_;
  PrivateSessionBus bus_;
};

// GoogleTest takes ownership and deletes the environment; the variable exists only to make the
// call happen before main.
[[maybe_unused]] auto* const g_registered = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

DesktopEnv& DesktopEnv::get() { return *g_env; }

std::vector<std::string> DesktopEnv::opened() const {
  // The script creates the log on its first start, so a missing file reads as an empty list.
  std::ifstream in(root + "/opened.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tervanholt::test_support
