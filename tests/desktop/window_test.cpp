// The real program in a real window: Xvfb, its own HOME, XDG folders, D-Bus
// session and PulseAudio, driven through WebKitWebDriver as a user would
// drive the page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_window.h"
#include "screen_capture.h"
#include "tls_page_server.h"

using namespace desktop_test;

namespace {

namespace fs = std::filesystem;

// Speaks into the daemon's pipe source at the pace of real time, its
// loudness changing every 200 ms, so the level meter has to move.
class ChangingTone {
 public:
  explicit ChangingTone(std::string pipe) : thread_([this, pipe = std::move(pipe)] { run(pipe); }) {}
  ~ChangingTone() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& pipe) {
    // Never blocks: the source stops reading the FIFO when nobody records, and
    // a block of 1920 bytes is written whole or not at all.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::int16_t> block(960);  // 20 ms, mono, 48 kHz
    for (std::size_t n = 0; !stop_; ++n) {
      const double amplitude = 0.1 + 0.2 * static_cast<double>((n / 10) % 4);
      for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = static_cast<double>(n * block.size() + i) / 48'000.0;
        block[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * M_PI * 440.0 * t));
      }
      (void)::write(fd, block.data(), block.size() * sizeof(std::int16_t));
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * (n + 1)));
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(DesktopWindow, ThePageComesFromTheProgramTalksToItAndShowsALiveRecording) {
  // The page of the embedded table on the program's own origin.
  EXPECT_EQ(driver_->url().value_or(""), "tervanholt-app://localhost/index.html");
  EXPECT_EQ(js("return document.title"), "Tervanholt");
  // Its scripts ran under the page's policy, and the version came through the IPC.
  EXPECT_TRUE(eventually_js("return document.getElementById('version').textContent === 'v1.1.3'")) << log();
  EXPECT_EQ(invoke("get_status"), (Json{{"ok", "idle"}}));
  EXPECT_EQ(js("return document.getElementById('record-state').textContent"), "idle");
  // A command the program does not have fails with the shell's own text.
  EXPECT_EQ(invoke("no_such_command"), (Json{{"err", "command no_such_command not found"}}));
  // The policy came with the page: an inline script of the page's own is refused.
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
               "document.head.append(s); return window.__inline === undefined"),
            true);

  ChangingTone tone(env_.pulse().microphone_pipe());
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
  ASSERT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'recording'"))
      << record_error() << "\n" << log();
  // Watched from the moment the meter first shows the voice, however late a
  // busy machine brings it.
  ASSERT_TRUE(eventually_js("return document.getElementById('record-level').value > 0")) << log();
  std::set<double> levels;
  for (int i = 0; i < 40 && levels.size() < 4; ++i) {
    const auto level = js("return document.getElementById('record-level').value");
    if (level.is_number() && level.get<double>() > 0) levels.insert(level.get<double>());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(levels.size(), 3u) << "the level meter did not move";

  // The window as the display shows it, menu bar included. The page is left
  // alone meanwhile, as a user watching it would: the recording goes on on
  // screen, frame after frame.
  std::optional<Screen> last;
  bool moving = false;
  for (int i = 0; i < 40 && !moving; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto screen = capture_screen(display_.name());
    ASSERT_TRUE(screen) << screen.error();
    moving = last && last->distinct_colours() > 50 && screen->distinct_colours() > 50 && last->rgb != screen->rgb;
    last = std::move(*screen);
  }
  EXPECT_TRUE(moving) << "the window did not show the live recording";
  fs::create_directories(TERVANHOLT_ARTIFACT_DIR);
  const fs::path artifact = fs::path(TERVANHOLT_ARTIFACT_DIR) / "desktop-window-recording.png";
  ASSERT_TRUE(last && save_png(*last, artifact.string()));
  std::cout << "screenshot: " << artifact.string() << "\n";

  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-stop"));
  EXPECT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'stopped'")) << record_error();
  // The stop's answer puts the finished file on the page's list; it is read
  // back through the IPC as raw bytes: an Ogg file.
  ASSERT_TRUE(eventually_js("return window.Tervanholt.recordings.all().length === 1", std::chrono::seconds(60)))
      << js("return document.getElementById('record-error').textContent") << "\n" << log();
  const auto path = js("return window.Tervanholt.recordings.all()[0].path");
  ASSERT_TRUE(path.is_string()) << path.dump();
  const std::string recording = path.get<std::string>();
  const fs::path folder = env_.recordings();
  EXPECT_EQ(fs::path(recording).parent_path(), folder);
  EXPECT_EQ(folder.string().rfind(env_.home(), 0), 0u) << "the recordings live in the test's own home: " << folder;
  EXPECT_EQ(fs::path(recording).extension(), ".ogg");
  auto bytes = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TERVANHOLT_IPC__.invoke('read_recording_file', {filePath: arguments[0]}).then("
      "  (b) => done([b instanceof Uint8Array, b.length, String.fromCharCode(b[0], b[1], b[2], b[3])]),"
      "  (e) => done(['error', String(e)]));",
      Json::array({recording}));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ((*bytes)[0], true) << bytes->dump();
  EXPECT_EQ((*bytes)[1], static_cast<std::int64_t>(fs::file_size(recording)));
  EXPECT_EQ((*bytes)[2], "OggS");
}

// The View menu's shortcuts zoom the page; File's items without anything
// behind them say so in one line.
TEST_F(DesktopWindow, TheMenusShortcutsReachThePage) {
  const std::string title = js("return document.title").get<std::string>();
  const auto zoom = [&] { return js("return document.documentElement.style.zoom || '1'"); };
  ASSERT_EQ(zoom(), "1");
  ASSERT_TRUE(press_in_window(display_.name(), title, {"Control+equal", "Control+equal"}));
  EXPECT_TRUE(eventually_js("return document.documentElement.style.zoom === '1.25'")) << zoom() << "\n" << log();
  ASSERT_TRUE(press_in_window(display_.name(), title, {"Control+minus"}));
  EXPECT_TRUE(eventually_js("return document.documentElement.style.zoom === '1.1'")) << zoom();
  ASSERT_TRUE(press_in_window(display_.name(), title, {"Control+0"}));
  EXPECT_TRUE(eventually_js("return document.documentElement.style.zoom === '1'")) << zoom();
  ASSERT_TRUE(press_in_window(display_.name(), title, {"Control+n"}));
  EXPECT_TRUE(eventually_js("const n = document.getElementById('notice'); return !n.hidden && /no projects/.test(n.textContent)"))
      << log();
}

TEST_F(DesktopWindow, TheSignInWindowCannotReachTheProgramAndItsRedirectReachesTheMainWindow) {
  // The sign-in page tries every way into the program, reports what it found
  // to its own server, and then finishes like a provider does: a redirect to
  // the program's scheme.
  const std::string page = R"HTML(<!doctype html><html><head><title>Sign in</title></head><body><script>
(async function () {
  const report = {};
  try {
    await window.webkit.messageHandlers.tervanholt.postMessage(JSON.stringify({ id: 1, cmd: 'get_status', args: {} }));
    report.ipc = 'answered';
  } catch (e) { report.ipc = 'failed'; }
  report.native = typeof window.__TERVANHOLT_NATIVE__;
  report.transport = typeof window.__TERVANHOLT_IPC__;
  try { await fetch('tervanholt-app://localhost/index.html'); report.page = 'fetched'; } catch (e) { report.page = 'refused'; }
  report.agent = navigator.userAgent.length;
  await fetch('/report?' + new URLSearchParams(report));
  location.href = '/finish';
})();
</script></body></html>)HTML";
  TlsPageServer server({{"/signin", {200, page, ""}},
                        {"/finish", {302, "", "tervanholt://cb?code=1#f"}},
                        {"/elsewhere", {200, "<!doctype html><title>Elsewhere</title>", ""}}});
  ASSERT_TRUE(server.start());
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());

  // The main window never leaves the program's own pages: neither a script
  // nor a form takes it elsewhere, and nothing is asked of the other site.
  js("location.href = arguments[0]; return true", Json::array({origin + "/elsewhere"}));
  js("const f = document.createElement('form'); f.method = 'GET'; f.action = arguments[0];"
     "document.body.append(f); f.submit(); return true",
     Json::array({origin + "/elsewhere"}));
  EXPECT_FALSE(server.wait_for("/elsewhere", std::chrono::seconds(2)));
  EXPECT_EQ(driver_->url().value_or(""), "tervanholt-app://localhost/index.html");
  EXPECT_EQ(invoke("get_status"), (Json{{"ok", "idle"}}));
  // A listener of the test's own sees the event's whole payload.
  auto listening = driver_->execute_async(
      "const done = arguments[arguments.length - 1]; window.__links = [];"
      "window.__TERVANHOLT_IPC__.listen('deep-link-received', (u) => window.__links.push(u)).then(() => done(true));");
  ASSERT_TRUE(listening) << listening.error();
  const std::string url = origin + "/signin";
  EXPECT_EQ(invoke("open_auth_window", Json{{"url", url}}), (Json{{"ok", nullptr}}));

  const auto report = server.wait_for("/report?", std::chrono::seconds(30));
  ASSERT_TRUE(report) << log();
  EXPECT_EQ(*report, "/report?ipc=failed&native=undefined&transport=undefined&page=refused&agent=119");
  // The redirect went to the main window as it was sent; the page shows no
  // more of it than its scheme and host; the sign-in window closed.
  EXPECT_TRUE(eventually_js("return window.__links.length === 1 && window.__links[0] === 'tervanholt://cb?code=1#f'"))
      << js("return window.__links") << "\n" << log();
  EXPECT_TRUE(eventually_js(
      "return document.getElementById('deep-link').textContent === 'Opened from a link: tervanholt://cb'"))
      << js("return document.getElementById('deep-link').textContent") << "\n" << log();
  EXPECT_TRUE(tervanholt::test_support::eventually([&] { return log().find("window oauth closed") != std::string::npos; }))
      << log();
  const auto text = log();
  EXPECT_NE(text.find("[Auth] Intercepted redirect, forwarding to main window"), std::string::npos);
  EXPECT_EQ(text.find("code=1"), std::string::npos) << "the sign-in code reached the log";
  // The main window and its IPC go on.
  EXPECT_EQ(invoke("get_status"), (Json{{"ok", "idle"}}));
}

TEST_F(DesktopWindow, ClosingTheWindowDuringARecordingAsksInTheProgramsOwnDialog) {
  const std::string title = js("return document.title").get<std::string>();
  ASSERT_EQ(count_windows(display_.name(), title).value_or(0), 1u);
  ChangingTone tone(env_.pulse().microphone_pipe());
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
  ASSERT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'recording'"))
      << record_error() << "\n" << log();

  // The close button of the desktop: the window stays and a dialog of the
  // program's own (titled with its name, not the page's address) asks.
  ASSERT_TRUE(request_close(display_.name(), title));
  ASSERT_TRUE(dialog_shown(title)) << log();
  EXPECT_EQ(count_dialogs(display_.name(), "JavaScript - tervanholt-app://localhost/index.html").value_or(1), 0u);
  // Escape is Cancel: the recording goes on.
  ASSERT_TRUE(press_in_dialog(display_.name(), title, {"Escape"}));
  ASSERT_TRUE(dialog_gone(title)) << log();
  EXPECT_EQ(count_windows(display_.name(), title).value_or(0), 1u);
  EXPECT_EQ(invoke("get_status"), (Json{{"ok", "recording"}}));
  EXPECT_EQ(js("return document.getElementById('record-state').textContent"), "recording");

  // Asked again and answered Keep for recovery: the recording is kept and
  // the last window goes, which ends the program.
  ASSERT_TRUE(request_close(display_.name(), title));
  ASSERT_TRUE(dialog_shown(title)) << log();
  ASSERT_TRUE(press_in_dialog(display_.name(), title, {"Alt+k"}));
  EXPECT_TRUE(tervanholt::test_support::eventually(
      [&] { return count_windows(display_.name(), title).value_or(1) == 0; }, std::chrono::seconds(30)))
      << log();
  EXPECT_TRUE(tervanholt::test_support::eventually(
      [&] { return log().find("Live recording kept for recovery (window closed)") != std::string::npos; }))
      << log();
}

// A day with the program as a user has it: record, stop, find the recording
// listed with its date and length, lose its file to another program, and
// close the window during the next recording with Stop and save.
TEST_F(DesktopWindow, ARecordingsRoadThroughTheList) {
  const std::string title = js("return document.title").get<std::string>();
  ChangingTone tone(env_.pulse().microphone_pipe());
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
  ASSERT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'recording'"))
      << record_error() << "\n" << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-stop"));
  ASSERT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li').length === 1", std::chrono::seconds(60)))
      << record_error() << "\n" << log();
  // The take lasted from before the page said it recorded to its stop: more
  // than 2 s, and no longer than the clicks took, however slow they were.
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - clicked);

  // The row says when and how long, never a raw file name or path.
  const auto meta = js("const li = document.querySelector('#recordings-list li');"
                       "return li.querySelector('.recording-name').textContent + ' · ' + li.querySelector('.recording-meta').textContent");
  ASSERT_TRUE(meta.is_string()) << meta.dump();
  const std::string year = js("return String(new Date().getFullYear())").get<std::string>();
  EXPECT_NE(meta.get<std::string>().find(year), std::string::npos) << meta;
  const auto length = js("const m = / · (\\d+):(\\d\\d) · /.exec(arguments[0]); return m ? 60 * Number(m[1]) + Number(m[2]) : -1",
                         Json::array({meta}));
  ASSERT_TRUE(length.is_number()) << meta;
  EXPECT_GE(length.get<int>(), 2) << meta;
  EXPECT_LE(length.get<int>(), took.count()) << meta;
  EXPECT_EQ(js("return document.querySelector('#recordings-list li .recording-name').textContent.includes('/')"), false);
  EXPECT_EQ(js("return document.querySelector('#recordings-list li button').getAttribute('aria-label')"),
            "Play " + js("return document.querySelector('#recordings-list li .recording-name').textContent").get<std::string>());

  // Another program deletes the file; when the window gains the focus the
  // page finds it missing and offers to take it off the list.
  const fs::path first = js("return window.Tervanholt.recordings.all()[0].path").get<std::string>();
  ASSERT_TRUE(fs::remove(first)) << first;
  ASSERT_TRUE(eventually_js("window.dispatchEvent(new Event('focus'));"
                           "return document.querySelector('#recordings-list li.missing') !== null"))
      << log();
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#recordings-list li.missing button')).map((b) => b.textContent)"),
            Json::array({"Remove from list"}));
  js("window.scrollTo(0, document.getElementById('recordings').offsetTop); return true");
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-list.png"));
  js("window.scrollTo(0, 0); return true");

  // The next recording, and the window's close button while it runs: Stop
  // and save finishes it and then closes.
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
  ASSERT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'recording'"))
      << record_error() << "\n" << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(request_close(display_.name(), title));
  ASSERT_TRUE(dialog_shown(title)) << log();
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-close-dialog.png"));
  ASSERT_TRUE(press_in_dialog(display_.name(), title, {"Alt+s"}));
  ASSERT_TRUE(tervanholt::test_support::eventually(
      [&] { return count_windows(display_.name(), title).value_or(1) == 0; }, std::chrono::seconds(60)))
      << log();
  EXPECT_EQ(log().find("kept for recovery"), std::string::npos) << log();
  std::vector<fs::path> saved;
  for (const auto& e : fs::directory_iterator(first.parent_path())) {
    if (e.path().extension() == ".ogg" && e.path().filename().string().rfind("recording_", 0) == 0) saved.push_back(e.path());
  }
  ASSERT_EQ(saved.size(), 1u) << "the second recording was saved as a file\n" << log();

  // Started again: both are listed, the lost one still marked missing.
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li').length === 2")) << log();
  EXPECT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li.missing').length === 1")) << log();
  EXPECT_EQ(js("return window.Tervanholt.recordings.all()[0].path"), saved.front().string());
  EXPECT_EQ(invoke("get_recovery_info", Json{{"projectId", nullptr}}), (Json{{"ok", nullptr}}));
}

TEST_F(DesktopWindow, ClosingTheIdleWindowEndsTheProgram) {
  const std::string title = js("return document.title").get<std::string>();
  ASSERT_TRUE(request_close(display_.name(), title));
  EXPECT_TRUE(tervanholt::test_support::eventually(
      [&] { return count_windows(display_.name(), title).value_or(1) == 0; }, std::chrono::seconds(30)))
      << log();
  EXPECT_TRUE(tervanholt::test_support::eventually([&] { return log().find("window main closed") != std::string::npos; }))
      << log();
  EXPECT_EQ(log().find("kept for recovery"), std::string::npos);
}

TEST_F(DesktopWindow, TheMainWindowComesBackAtTheSizeItWasLeftAt) {
  const std::string title = js("return document.title").get<std::string>();
  const Json first = js("return [window.innerWidth, window.innerHeight]");
  ASSERT_TRUE(first.is_array()) << first.dump();
  // The user drags the window larger (the window's size holds the menu bar too).
  ASSERT_TRUE(resize_windows(display_.name(), title, first[0].get<unsigned>() + 137, first[1].get<unsigned>() + 161))
      << log();
  Json resized;
  ASSERT_TRUE(tervanholt::test_support::eventually([&] {
    resized = js("return [window.innerWidth, window.innerHeight]");
    if (resized != first) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  })) << "the window did not take the new size\n" << log();

  // Quit, as the user closes the window.
  ASSERT_TRUE(request_close(display_.name(), title));
  ASSERT_TRUE(tervanholt::test_support::eventually(
      [&] { return count_windows(display_.name(), title).value_or(1) == 0; }, std::chrono::seconds(30)))
      << log();
  const fs::path saved = fs::path(env_of_program_.at("XDG_CONFIG_HOME")) / "com.dunmere.tervanholt" / "window-state.json";
  ASSERT_TRUE(tervanholt::test_support::eventually([&] { return fs::exists(saved); })) << log();
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Started again: the same size.
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_EQ(js("return [window.innerWidth, window.innerHeight]"), resized) << read_file(saved) << "\n" << log();
  EXPECT_EQ(log().find("window state file"), std::string::npos) << log();
  EXPECT_EQ(log().find("state was not saved"), std::string::npos) << log();
}
