// The page in the real window as the sound server and its devices come and
// go: without a server Record cannot start and says why beside it, and works
// again as soon as a server answers where the program looks for one; a
// device lost during a take is said in plain words while the take goes on.
#include <gtest/gtest.h>

#include <filesystem>

#include "../recording_commands/microphone_tone.h"
#include "desktop_window.h"

using namespace desktop_test;
using recording_commands_test::MicrophoneTone;

namespace {

namespace fs = std::filesystem;

class SoundWindow : public DesktopWindow {
 protected:
  std::string text(const std::string& css) {
    const auto v = js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null",
                      Json::array({css}));
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  bool state_is(const std::string& state) {
    return eventually_js("return document.getElementById('record-state').textContent === " + Json(state).dump());
  }
};

class NoSoundServerWindow : public SoundWindow {
 protected:
  void before_first_start(std::map<std::string, std::string>& env) override {
    // Nothing listens here until the test links its private server's socket in.
    socket_ = fs::path(env_.home()) / "sound-server";
    env["PULSE_SERVER"] = "unix:" + socket_.string();
  }

  fs::path socket_;
};

}  // namespace

TEST_F(NoSoundServerWindow, RecordSaysWhyItCannotStartUntilASoundServerAnswers) {
  ASSERT_TRUE(state_is("no sound server")) << text("#record-state") << "\n" << log();
  EXPECT_EQ(js("return document.getElementById('record-start').disabled"), Json(true));
  EXPECT_EQ(js("return document.getElementById('record-no-server').hidden"), Json(false));
  EXPECT_EQ(js("return document.getElementById('record-start').getAttribute('aria-describedby')"),
            Json("record-no-server"));
  // The plain sentence, and the program's own words behind Details.
  EXPECT_EQ(text("#record-no-server-text > span"),
            "No sound server is running (PulseAudio or PipeWire), so nothing can be recorded. Recording works again "
            "once it is back.");
  EXPECT_EQ(text("#record-no-server-text code").rfind("No sound server (PulseAudio or PipeWire) is reachable: ", 0), 0u)
      << text("#record-no-server-text code");
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-no-sound-server.png"));

  // The private sound server appears where the program looks.
  const std::string server = env_.pulse().server();
  ASSERT_EQ(server.rfind("unix:", 0), 0u) << server;
  fs::create_symlink(server.substr(5), socket_);
  EXPECT_TRUE(eventually_js("return !document.getElementById('record-start').disabled")) << log();
  EXPECT_EQ(js("return document.getElementById('record-no-server').hidden"), Json(true));
  EXPECT_EQ(text("#record-state"), "idle");
  EXPECT_EQ(js("return document.getElementById('record-start').hasAttribute('aria-describedby')"), Json(false));
}

TEST_F(SoundWindow, AnUnpluggedMicrophoneIsSaidInPlainWordsWhileTheTakeGoesOn) {
  MicrophoneTone voice(env_.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
  js("document.getElementById('source-system').checked = false; return true");
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-start"));
  ASSERT_TRUE(state_is("recording")) << record_error() << "\n" << log();
  // Unplugged once the take records it: the capture finds its device on a
  // thread of its own, after the start, which a busy machine may run late.
  ASSERT_TRUE(eventually_js("return document.getElementById('record-level').value > 0")) << log();
  ASSERT_TRUE(env_.pulse().unload("microphone"));

  const std::string said = "The microphone was disconnected. The recording takes in silence for it until it is back.";
  EXPECT_TRUE(eventually_js("return [...document.querySelectorAll('#capture-errors li > span')]"
                            ".some((s) => s.textContent === " + Json(said).dump() + ")"))
      << text("#capture-problems") << "\n" << log();
  // The server is still there: no banner says otherwise, and the take goes on.
  EXPECT_EQ(js("return document.getElementById('banner-sound-server').hidden"), Json(true));
  EXPECT_EQ(text("#record-state"), "recording");
  ASSERT_NO_FATAL_FAILURE(save_screen("desktop-window-microphone-unplugged.png"));

  ASSERT_TRUE(env_.pulse().load_microphone());
  ASSERT_NO_FATAL_FAILURE(click_when_enabled("#record-stop"));
  EXPECT_TRUE(state_is("stopped")) << record_error() << "\n" << log();
  EXPECT_TRUE(eventually_js("return window.Tervanholt.recordings.all().length === 1", std::chrono::seconds(60)))
      << record_error() << "\n" << log();
}
