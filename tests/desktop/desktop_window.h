#pragma once
// The real program in a real window for a test: Xvfb, its own HOME, XDG
// folders, D-Bus session and PulseAudio, and a WebKitWebDriver session that
// drives the page as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "screen_capture.h"
#include "support/eventually.h"
#include "support/private_display.h"
#include "support/program_env.h"
#include "support/requirement.h"
#include "webdriver.h"

namespace desktop_test {

using tervanholt::test_support::PrivateDisplay;
using tervanholt::test_support::ProgramEnv;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_AVAILABLE(PrivateDisplay::available() && WebDriver::available(), "Xvfb and WebKitWebDriver",
                      "scripts/packages.txt");
    REQUIRE_PROGRAM_ENV(env_);
    ASSERT_TRUE(display_.start());
    auto env = env_.env();
    env["DISPLAY"] = display_.name();
    env["GDK_BACKEND"] = "x11";
    env.erase("WAYLAND_DISPLAY");
    env.erase("TERVANHOLT_SHELL");
    env["TERVANHOLT_WEBDRIVER"] = "1";
    env["SPDLOG_LEVEL"] = "info";
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus on the private session bus
    log_path_ = std::filesystem::path(env_.home()) / "program.log";
    ASSERT_NO_FATAL_FAILURE(before_first_start(env));
    env_of_program_ = env;
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // Runs before the program first starts, with its environment to add to.
  virtual void before_first_start(std::map<std::string, std::string>&) {}

  // Starts the program (again) under a new driver. An earlier program must
  // have ended: its window closing is not its end (it still saves the
  // windows' state), and a start while it runs would hand over to it.
  void start_program() {
    if (driver_) ASSERT_TRUE(program_ended()) << "the earlier program did not end\n" << log();
    driver_.reset();
    {
      PortChoiceLock ports;
      auto driver = WebDriver::start(env_of_program_, log_path_.string());
      ASSERT_TRUE(driver) << driver.error();
      driver_ = std::move(*driver);
      auto session = driver_->new_session(TERVANHOLT_BINARY, true);
      ASSERT_TRUE(session) << session.error() << "\n" << log();
    }
    ASSERT_TRUE(eventually_js("return document.readyState === 'complete' && !!window.__TERVANHOLT_IPC__")) << log();
  }

  void TearDown() override { driver_.reset(); }

  // True once no program holds the single-instance lock of the test's home.
  bool program_ended(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto lock_file = std::filesystem::path(env_of_program_.at("XDG_RUNTIME_DIR")) / "com.dunmere.tervanholt" /
                           "instance.lock";
    return tervanholt::test_support::eventually(
        [&] {
          const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
          if (fd < 0) return errno == ENOENT;
          const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          ::close(fd);
          if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return free;
        },
        limit);
  }

  std::string log() const { return read_file(log_path_); }

  Json js(const std::string& script, Json args = Json::array()) {
    auto v = driver_->execute(script, std::move(args));
    EXPECT_TRUE(v) << script << ": " << v.error();
    return v ? *v : Json();
  }
  // Calls a command through the page's own transport; {"ok": V} or {"err": E}.
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    auto v = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TERVANHOLT_IPC__.invoke(arguments[0], arguments[1]).then("
        "  (v) => done({ok: v === undefined ? null : v}), (e) => done({err: e}));",
        Json::array({command, args}));
    EXPECT_TRUE(v) << command << ": " << v.error();
    return v ? *v : Json();
  }
  bool eventually_js(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return tervanholt::test_support::eventually(
        [&] {
          auto v = driver_->execute(script);
          if (v && *v == Json(true)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        limit);
  }
  void click(const std::string& css) {
    auto element = driver_->find(css);
    ASSERT_TRUE(element) << element.error();
    auto clicked = driver_->click(*element);
    ASSERT_TRUE(clicked) << clicked.error();
  }

  // Clicks a page button once the page has enabled it.
  void click_when_enabled(const std::string& css) {
    ASSERT_TRUE(eventually_js("const b = document.querySelector('" + css + "'); return !!b && !b.disabled"))
        << css << "\n" << log();
    ASSERT_NO_FATAL_FAILURE(click(css));
  }
  std::string record_error() { return js("return document.getElementById('record-error').textContent").dump(); }

  // Waits until the program's own dialog asks its question; false if it never does.
  bool dialog_shown(const std::string& title) {
    return tervanholt::test_support::eventually([&] {
      if (count_dialogs(display_.name(), title).value_or(0) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    });
  }
  bool dialog_gone(const std::string& title) {
    return tervanholt::test_support::eventually([&] {
      if (count_dialogs(display_.name(), title).value_or(1) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    });
  }

  // The display as the user sees it (menu bar and dialogs included), saved
  // among the test artifacts as `name`.
  void save_screen(const std::string& name) {
    // Once the page's last frame has reached the display: a busy machine may
    // show a blank web view for a while after a scroll.
    std::expected<Screen, std::string> screen = std::unexpected(std::string("not captured"));
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      screen = capture_screen(display_.name());
      ASSERT_TRUE(screen) << screen.error();
      if (screen->distinct_colours() > 200) break;
    }
    std::filesystem::create_directories(TERVANHOLT_ARTIFACT_DIR);
    const std::filesystem::path artifact = std::filesystem::path(TERVANHOLT_ARTIFACT_DIR) / name;
    ASSERT_TRUE(save_png(*screen, artifact.string()));
    std::cout << "screenshot: " << artifact.string() << "\n";
  }

  ProgramEnv env_;
  std::map<std::string, std::string> env_of_program_;
  PrivateDisplay display_;
  std::unique_ptr<WebDriver> driver_;
  std::filesystem::path log_path_;
};

}  // namespace desktop_test
