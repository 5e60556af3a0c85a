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
#include "support/fake_backend.h"
#include "tls_page_server.h"
#include "upload/supabase_config.h"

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
  EXPECT_TRUE(eventually_js("const n = document.getElementById('notice'); return !n.hidden && /Projects are made on the server/.test(n.textContent)"))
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

// The road of the recordings below runs against a loopback backend: the
// signed-in user's projects, the meetings the page makes and the upload
// queue's requests.
class RecordingsRoad : public DesktopWindow {
 protected:
  void before_first_start(std::map<std::string, std::string>& env) override {
    env["TERVANHOLT_BACKEND_ORIGIN"] = backend_.base_url();
    backend_.add_project("p-alpha", "Alpha", user_.id);
    backend_.add_project("p-other", "Someone else's", "0b0d5e3c-6a1f-4f0e-8d52-7c9e1a2b3c4d");
    backend_.add_project("p-beta", "Beta", user_.id);
  }

  // The page's stored item of the recording at `path`.
  Json item(const std::string& path) {
    return js("return window.Tervanholt.recordings.all().find((r) => r.path === arguments[0]) || null", Json::array({path}));
  }
  std::string text_in_row(const std::string& path, const std::string& css) {
    const auto v = js("const li = Array.from(document.querySelectorAll('#recordings-list li'))"
                      "  .find((l) => l.dataset.path === arguments[0]);"
                      "const e = li && li.querySelector(arguments[1]); return e && !e.hidden ? e.textContent : null",
                      Json::array({path, css}));
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool row_says(const std::string& path, const std::string& css, const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return tervanholt::test_support::eventually(
        [&] {
          if (text_in_row(path, css).find(text) != std::string::npos) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        limit);
  }
  // Clicks the row's button labelled `label` as the user does.
  void click_in_row(const std::string& path, const std::string& label, const std::string& within = ".actions") {
    const std::string find = "const li = Array.from(document.querySelectorAll('#recordings-list li'))"
                             "  .find((l) => l.dataset.path === " + Json(path).dump() + ");"
                             "const b = li && Array.from(li.querySelectorAll(" + Json(within + " button").dump() + "))"
                             "  .find((b) => b.textContent === " + Json(label).dump() + ");";
    ASSERT_TRUE(eventually_js(find + "if (!b) return false; b.id = 'road-target'; return true"))
        << path << ": " << label << "\n" << item(path).dump() << "\n"
        << js("return document.getElementById('recordings-list').innerText") << "\n" << log();
    ASSERT_NO_FATAL_FAILURE(click("#road-target"));
    js("const b = document.getElementById('road-target'); if (b) b.removeAttribute('id'); return true");
  }
  // The recording's row in view, saved as `name`.
  void screenshot_row(const std::string& path, const std::string& name) {
    js("const li = Array.from(document.querySelectorAll('#recordings-list li')).find((l) => l.dataset.path === arguments[0]);"
       "li.scrollIntoView({block: 'center'}); return true",
       Json::array({path}));
    auto painted = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    ASSERT_TRUE(painted) << painted.error();
    ASSERT_NO_FATAL_FAILURE(save_screen(name));
  }
  // Records about `length` more of the tone and stops; the new take's path.
  std::string take(std::chrono::milliseconds length) {
    const auto before = js("return window.Tervanholt.recordings.all().length");
    EXPECT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
    EXPECT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'recording'"))
        << record_error() << "\n" << log();
    std::this_thread::sleep_for(length);
    EXPECT_NO_FATAL_FAILURE(click_when_enabled("#record-stop"));
    EXPECT_TRUE(eventually_js("return window.Tervanholt.recordings.all().length === " + before.dump() + " + 1",
                              std::chrono::seconds(60)))
        << record_error() << "\n" << log();
    const auto path = js("return window.Tervanholt.recordings.all()[0].path");
    return path.is_string() ? path.get<std::string>() : "";
  }
  std::size_t queue_entries() {
    const auto entries = invoke("get_upload_queue_entries", Json{{"userId", nullptr}, {"status", nullptr}});
    return entries.contains("ok") && entries["ok"].is_array() ? entries["ok"].size() : 0;
  }

  const tervanholt::test::AuthUser user_;
  tervanholt::test::FakeBackend backend_{tervanholt::upload::SupabaseConfig::defaults().publishable_key};
};

// A day with the program as a user has it: two takes in one minute, listed
// under names that tell them apart with their date and length; a second
// transcription in a language this computer cannot do, which keeps the
// first transcript; losing a file to another program; closing the window
// during the next recording with Stop and save; and Quit during a
// recording, which the next start says was kept.
TEST_F(RecordingsRoad, ARecordingsRoadThroughTheList) {
  const std::string title = js("return document.title").get<std::string>();
  ChangingTone tone(env_.pulse().microphone_pipe());
  const auto clicked = std::chrono::steady_clock::now();
  const std::string first = take(std::chrono::milliseconds(2200));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li').length === 1")) << log();
  // The take lasted from before the page said it recorded to its stop: more
  // than 2 s, and no longer than the clicks took, however slow they were.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - clicked;

  // The row says when and how long, never a raw file name or path.
  const auto meta = js("const li = document.querySelector('#recordings-list li');"
                       "return li.querySelector('.recording-name').textContent + ' · ' + li.querySelector('.recording-meta').textContent");
  ASSERT_TRUE(meta.is_string()) << meta.dump();
  const std::string year = js("return String(new Date().getFullYear())").get<std::string>();
  EXPECT_NE(meta.get<std::string>().find(year), std::string::npos) << meta;
  // How long: the take's own length as the stop measured it, shown as a
  // clock reads it.
  const auto length = js("return window.Tervanholt.recordings.all()[0].duration");
  ASSERT_TRUE(length.is_number()) << length.dump();
  EXPECT_GE(length.get<double>(), 2.0);
  EXPECT_LE(length.get<double>(), took.count() + 1.0);
  EXPECT_EQ(js("return arguments[0].includes(' · ' + window.Tervanholt.format.duration(arguments[1]) + ' · ')",
               Json::array({meta, length})),
            true)
      << meta << " for " << length;
  EXPECT_EQ(js("return document.querySelector('#recordings-list li .recording-name').textContent.includes('/')"), false);
  EXPECT_EQ(js("return document.querySelector('#recordings-list li button').getAttribute('aria-label')"),
            "Play " + js("return document.querySelector('#recordings-list li .recording-name').textContent").get<std::string>());

  // A second take right after: its name differs from the first's, to the second.
  const std::string second = take(std::chrono::milliseconds(1200));
  ASSERT_FALSE(second.empty());
  const std::string first_name = text_in_row(first, ".recording-name");
  const std::string second_name = text_in_row(second, ".recording-name");
  EXPECT_NE(first_name, second_name);
  for (const auto& name : {first_name, second_name})
    EXPECT_EQ(js("return /\\d:\\d\\d:\\d\\d/.test(arguments[0])", Json::array({name})), true) << name;

  // Transcribed once in English; again in German, which this computer cannot
  // do: the row says so and the first transcript stays.
  js("document.getElementById('transcribe-locale').value = 'en-US'; return true");
  ASSERT_NO_FATAL_FAILURE(click_in_row(first, "Transcribe"));
  ASSERT_TRUE(tervanholt::test_support::eventually([&] { return item(first)["transcript"].is_object(); },
                                                   std::chrono::seconds(120)))
      << text_in_row(first, ".error") << "\n" << log();
  const Json transcript = item(first)["transcript"];
  ASSERT_TRUE(row_says(first, ".transcript summary", "Transcript (")) << log();
  js("document.getElementById('transcribe-locale').value = 'de-DE'; return true");
  ASSERT_NO_FATAL_FAILURE(click_in_row(first, "Transcribe"));
  ASSERT_TRUE(row_says(first, ".error > span",
                       "This computer can't transcribe de-DE on the device. The earlier transcript is kept.",
                       std::chrono::seconds(120)))
      << text_in_row(first, ".error") << "\n" << log();
  EXPECT_EQ(item(first)["transcript"], transcript);
  EXPECT_NE(text_in_row(first, ".transcript summary"), "") << "the transcript is still shown";
  EXPECT_EQ(text_in_row(first, ".row-progress"), "");
  ASSERT_NO_FATAL_FAILURE(screenshot_row(first, "desktop-window-transcript-kept.png"));

  // Another program deletes the second file; when the window gains the focus
  // the page finds it missing and offers to take it off the list.
  ASSERT_TRUE(fs::remove(second)) << second;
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
  const fs::path folder = fs::path(first).parent_path();
  const auto takes = [&] {
    std::set<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() == ".ogg" && e.path().filename().string().rfind("recording_", 0) == 0) found.insert(e.path());
    }
    return found;
  };
  const auto before = takes();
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
  for (const auto& path : takes()) {
    if (!before.contains(path)) saved.push_back(path);
  }
  ASSERT_EQ(saved.size(), 1u) << "the third recording was saved as a file\n" << [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(folder)) names += e.path().filename().string() + " ";
    return names;
  }() << "\n" << log();

  // Started again: all three are listed, the lost one still marked missing.
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li').length === 3")) << log();
  EXPECT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li.missing').length === 1")) << log();
  EXPECT_EQ(js("return window.Tervanholt.recordings.all()[0].path"), saved.front().string());
  EXPECT_EQ(invoke("get_recovery_info", Json{{"projectId", nullptr}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(js("return document.getElementById('recovery').hidden") == Json(true));

  // Quit (Ctrl+Q) during a recording: the next start offers the take, saying
  // it was kept when Tervanholt quit.
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
  ASSERT_TRUE(eventually_js("return document.getElementById('record-state').textContent === 'recording'"))
      << record_error() << "\n" << log();
  // Something to keep: the program has heard the voice (a busy machine may
  // bring it late).
  ASSERT_TRUE(eventually_js("return document.getElementById('record-level').value > 0")) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(press_in_window(display_.name(), title, {"Control+q"}));
  ASSERT_TRUE(tervanholt::test_support::eventually(
      [&] { return count_windows(display_.name(), title).value_or(1) == 0; }, std::chrono::seconds(60)))
      << log();
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually_js("return !document.getElementById('recovery').hidden")) << log();
  const auto banner = js("return document.getElementById('recovery-text').textContent");
  EXPECT_EQ(js("return /^A recording of \\d+:\\d\\d was kept when Tervanholt quit on .+\\. Recover it to keep it, or discard it\\.$/"
               ".test(arguments[0])",
               Json::array({banner})),
            true)
      << banner;
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-recovery-after-quit.png"));
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#recovery-recover"));
  ASSERT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li').length === 4")) << log();
  EXPECT_TRUE(eventually_js("return document.getElementById('recovery').hidden")) << log();
}

// The same day's uploads: signing in and picking a project; an upload whose
// meeting the server lost by the time the queue looked (cancelled, saying
// why, with Upload again on the row) and then goes up; a meeting the server
// refuses, which queues nothing; and a retention change that asks first,
// naming the recordings and the one that was never uploaded.
TEST_F(RecordingsRoad, AnUploadsRoadThroughTheList) {
  const std::string title = js("return document.title").get<std::string>();
  ChangingTone tone(env_.pulse().microphone_pipe());
  const std::string first = take(std::chrono::milliseconds(1500));
  const std::string second = take(std::chrono::milliseconds(1200));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::string first_name = text_in_row(first, ".recording-name");

  // Signed in: the user's own projects to choose from; the choice is kept.
  ASSERT_NO_FATAL_FAILURE(click("#account-sign-in"));
  ASSERT_TRUE(eventually_js("return document.getElementById('account-state').textContent === 'Signed in as ada@example.com.'"))
      << js("return document.getElementById('account-error').textContent") << "\n" << log();
  ASSERT_TRUE(eventually_js("return Array.from(document.getElementById('project').options).map((o) => o.text).join('|')"
                            " === 'Alpha|Beta'"))
      << js("return document.getElementById('project').outerHTML") << " / "
      << js("return document.getElementById('project-error').textContent");
  EXPECT_EQ(js("return document.getElementById('project').value"), "p-alpha");
  js("const s = document.getElementById('project'); s.value = 'p-beta'; s.dispatchEvent(new Event('change')); return true");
  const auto projects = backend_.requests(tervanholt::test::BackendRoute::ProjectList);
  ASSERT_FALSE(projects.empty());
  EXPECT_EQ(projects[0].query, "select=id,name");
  EXPECT_EQ(projects[0].header("Authorization"), "Bearer " + backend_.issued().access_tokens.back());

  // The first upload: the page makes the meeting in Beta and queues the file;
  // the server has lost the meeting by the time the queue looks (the upload
  // is cancelled and the row says so, with Upload again); again, it goes up.
  backend_.script(tervanholt::test::BackendRoute::MeetingLookup, {200, "[]"});
  ASSERT_NO_FATAL_FAILURE(click_in_row(first, "Upload"));
  ASSERT_TRUE(row_says(first, ".recording-status", "upload cancelled")) << text_in_row(first, ".error") << "\n" << log();
  ASSERT_TRUE(row_says(first, ".actions", "Upload again"));
  const std::string meeting = item(first)["meetingId"].get<std::string>();
  const auto made = backend_.created_meeting(meeting);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->project_id, "p-beta");
  EXPECT_EQ(made->title, first_name);
  EXPECT_EQ(made->user_id, user_.id);
  EXPECT_TRUE(eventually_js("const p = document.querySelector('#upload-entries tr td:nth-child(4) > span');"
                            "return !!p && p.textContent === 'The meeting is no longer on the server, so the upload was cancelled.'"))
      << js("return document.getElementById('upload-entries').textContent");
  js("document.getElementById('account').scrollIntoView({block: 'center'}); return true");
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-project.png"));
  ASSERT_NO_FATAL_FAILURE(screenshot_row(first, "desktop-window-upload-cancelled.png"));
  ASSERT_NO_FATAL_FAILURE(click_in_row(first, "Upload again"));
  ASSERT_TRUE(row_says(first, ".recording-status", "uploaded")) << text_in_row(first, ".error") << "\n" << log();
  EXPECT_TRUE(backend_.object(user_.id + "/" + meeting + ".ogg").has_value());
  EXPECT_TRUE(tervanholt::test_support::eventually([&] { return backend_.sync_status(meeting) == "synced"; }))
      << backend_.sync_status(meeting).value_or("no meeting");
  EXPECT_EQ(text_in_row(first, ".actions").find("Upload"), std::string::npos);
  // The uploaded entry offers nothing; the cancelled one only Retry.
  EXPECT_TRUE(eventually_js(
      "return Array.from(document.querySelectorAll('#upload-entries tr')).map((r) => r.children[1].textContent + ':' +"
      " Array.from(r.querySelectorAll('button')).map((b) => b.textContent).join(',')).join('|') === 'cancelled:Retry|uploaded:'"))
      << js("return document.getElementById('upload-entries').innerText");
  ASSERT_NO_FATAL_FAILURE(screenshot_row(first, "desktop-window-uploaded.png"));

  // Beta has changed hands: the server refuses the second take's meeting; the
  // row says why and nothing is queued.
  backend_.add_project("p-beta", "Beta", "0b0d5e3c-6a1f-4f0e-8d52-7c9e1a2b3c4d");
  ASSERT_NO_FATAL_FAILURE(click_in_row(second, "Upload"));
  ASSERT_TRUE(row_says(second, ".error > span",
                       "The server does not let you add meetings to this project, so nothing was uploaded. Choose another project."))
      << text_in_row(second, ".error") << "\n" << log();
  EXPECT_EQ(queue_entries(), 2u);
  EXPECT_FALSE(backend_.created_meeting(item(second)["meetingId"].get<std::string>()));
  EXPECT_NE(text_in_row(second, ".actions").find("Upload"), std::string::npos) << "it can still be uploaded elsewhere";
  ASSERT_NO_FATAL_FAILURE(screenshot_row(second, "desktop-window-meeting-refused.png"));

  // Both kept with their minutes: the first uploaded, the second only here.
  ASSERT_NO_FATAL_FAILURE(click_in_row(first, "Save minutes"));
  ASSERT_TRUE(tervanholt::test_support::eventually([&] { return item(first)["processed"] == Json(true); })) << log();
  ASSERT_NO_FATAL_FAILURE(click_in_row(second, "Keep in library…"));
  ASSERT_NO_FATAL_FAILURE(click_in_row(second, "Keep", ".name-field"));
  ASSERT_TRUE(row_says(second, ".recording-status", "in library")) << text_in_row(second, ".error");
  ASSERT_NO_FATAL_FAILURE(click_in_row(second, "Save minutes"));
  ASSERT_TRUE(tervanholt::test_support::eventually([&] { return item(second)["processed"] == Json(true); })) << log();

  // Keeping recordings only until uploaded and transcribed would delete both
  // now: the question says so, names them and the one never uploaded, and
  // its safe answer keeps them.
  const auto choose = [&](const std::string& value) {
    js("const s = document.getElementById('retention'); s.value = arguments[0]; s.dispatchEvent(new Event('change'));"
       "return true",
       Json::array({value}));
  };
  choose("after_upload_and_transcription");
  ASSERT_TRUE(dialog_shown(title)) << log();
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-retention-question.png"));
  ASSERT_TRUE(press_in_dialog(display_.name(), title, {"Escape"}));
  ASSERT_TRUE(dialog_gone(title)) << log();
  EXPECT_TRUE(eventually_js("return document.getElementById('retention').value === 'keep_until_deleted'"));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  choose("after_upload_and_transcription");
  ASSERT_TRUE(dialog_shown(title)) << log();
  ASSERT_TRUE(press_in_dialog(display_.name(), title, {"Alt+d"}));
  ASSERT_TRUE(eventually_js("return document.getElementById('retention-report').textContent === 'Saved. 2 recordings deleted.'"))
      << js("return document.getElementById('retention-report').textContent") << " / "
      << js("return document.getElementById('retention-error').textContent") << "\n" << log();
  EXPECT_TRUE(eventually_js("return document.querySelectorAll('#recordings-list li.missing').length === 2")) << log();
  EXPECT_TRUE(row_says(second, ".warning", "Its file was deleted under the retention setting"));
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
