// The deep-link and second-launch handlers against the headless shell: what
// reaches the front end, which window gets it, and what is logged.
#include <gtest/gtest.h>

#include "app/deep_links.h"
#include "app/second_instance.h"
#include "capture/log_capture.h"
#include "shell/headless.h"

using namespace tervanholt;
using shell::HeadlessShell;
using shell::Json;

namespace {

// The home folder does not exist, so the shell cannot pick up settings of the user who runs the
// tests.
shell::Paths test_paths() { return shell::Paths::from_env({{"HOME", "/nonexistent-home"}}); }

// A headless shell with the sign-in window open beside "main".
struct Rig {
  // Members are initialised before this body runs, so the shell is ready here. The second window
  // gives a misdirected event somewhere to go; with "main" alone, a broadcast would look the same
  // as a targeted send.
  Rig() { shell.core()->add_window("oauth"); }
  // Runs fn on the main thread, then lets everything it posted be delivered.
  void on_main(const std::function<void(shell::AppHandle&)>& fn) {
    shell.run_on_main([&] { fn(*shell.core()); });
    // This empty task queues behind whatever fn posted, and run_on_main returns only after its
    // task has run, so the caller can read the events straight away.
    shell.run_on_main([] {});
  }
  // Other events of the shell are left out, so tests can compare counts and positions directly.
  std::vector<HeadlessShell::Event> deep_links() const {
    std::vector<HeadlessShell::Event> out;
    for (const auto& e : shell.events())
      if (e.name == "deep-link-received") out.push_back(e);
    return out;
  }
  HeadlessShell shell{nullptr, test_paths()};
};

struct PayloadCase {
  const char* payload;
  std::vector<std::string> sent;  // in order
};

// Whether the main window was brought forward (shown, un-minimised, focused).
bool main_window_shown(HeadlessShell& s) {
  // Stays empty when "main" is closed, which makes the result false just as for a window without
  // focus.
  std::optional<shell::WindowState> state;
  // Window state is read on the main thread; the reference capture works because the call blocks
  // until the task is done.
  s.run_on_main([&] {
    if (auto w = s.core()->get_window("main")) state = w->state();
  });
  return state && state->focused;
}

TEST(DeepLinkPayload, SendsEachUrlToMainOnlyInOrder) {
  const PayloadCase cases[] = {PayloadCase{"not json", {}}, PayloadCase{R"({"url": "tervanholt://x"})", {}},
                      PayloadCase{R"("tervanholt://x")", {}}, PayloadCase{"[1]", {}},
                      // One element that is no URL makes the whole payload no list of URLs.
                      PayloadCase{R"(["tervanholt://a", "no url"])", {}}, PayloadCase{"[]", {}},
                      PayloadCase{R"(["tervanholt://one?code=1", "TERVANHOLT://Two/./p#f"])",
                                  {"tervanholt://one?code=1", "tervanholt://Two/p#f"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    tervanholt::testing::LogCapture log("tervanholt_lib::app");
    Rig rig;
    rig.on_main([&](shell::AppHandle& app) { app::on_deep_link_urls(app, c.payload); });
    const auto events = rig.deep_links();
    // The sizes must agree before the loop below uses one index for both lists.
    ASSERT_EQ(events.size(), c.sent.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].payload, c.sent[i]);
      EXPECT_EQ(events[i].target, "main") << "a deep link must never reach the sign-in window";
    }
    EXPECT_EQ(log.count("Deep link received"), c.sent.size());
    EXPECT_FALSE(main_window_shown(rig.shell)) << "the main window is not shown";
  }
}

TEST(DeepLinkLog, ShowsSchemeAndHostButNeverPathQueryOrFragment) {
  tervanholt::testing::LogCapture log("tervanholt_lib::app");
  Rig rig;
  rig.on_main([](shell::AppHandle& app) {
    app::on_deep_link_urls(app, R"(["tervanholt://auth/callback?code=SECRET1#frag1", "tervanholt:/only/path?code=SECRET2"])");
  });
  // "tervanholt:/only/path" has no host, so its line ends after the slashes; the path must not
  // slip into the host's place.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Deep link received: tervanholt://auth\n",
                                                   "info Deep link received: tervanholt://\n"}));
  // States the rule apart from the exact wording, so it still guards the log if the message text
  // above is changed.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("callback"), std::string::npos) << line;
    EXPECT_EQ(line.find("frag"), std::string::npos) << line;
  }
}

struct LaunchCase {
  std::vector<std::string> args;
  // Without a value no event is expected, yet the window must still come forward.
  std::optional<std::string> sent;
};

TEST(SecondLaunchArgs, ForwardTheFirstUrlUnchangedAndShowTheMainWindow) {
  const LaunchCase cases[] = {
        LaunchCase{{"/usr/bin/tervanholt", "--flag", "tervanholt://open?x=1", "tervanholt://second"},
                   "tervanholt://open?x=1"},
        LaunchCase{{"/usr/bin/tervanholt"}, std::nullopt},
        LaunchCase{{"/usr/bin/tervanholt", "tervanholt:"}, std::nullopt},
        LaunchCase{{"/usr/bin/tervanholt", "tervanholt:/x"}, std::nullopt},
        LaunchCase{{"/usr/bin/tervanholt", "TERVANHOLT://x"}, std::nullopt},
        LaunchCase{{"/usr/bin/tervanholt", "tervanholt://"}, "tervanholt://"},
        // Forwarded as given, not normalised.
        LaunchCase{{"/usr/bin/tervanholt", "tervanholt://H/a/../b c"}, "tervanholt://H/a/../b c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Rig rig;
    rig.on_main([&](shell::AppHandle& app) { app::on_second_instance(app, c.args, "/somewhere"); });
    const auto events = rig.deep_links();
    if (c.sent) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].payload, *c.sent);
      EXPECT_EQ(events[0].target, "main");
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Holds for each case, with or without a URL, unlike on_deep_link_urls, which leaves the
    // window as it was.
    EXPECT_TRUE(main_window_shown(rig.shell));
  }
}

TEST(SecondLaunch, WithTheMainWindowClosedNothingIsShownOrSent) {
  Rig rig;
  // Closing gets its own on_main call, so that it has taken full effect before the second launch
  // is handled.
  rig.on_main([](shell::AppHandle& app) { app.get_window("main")->close(); });
  rig.on_main([](shell::AppHandle& app) { app::on_second_instance(app, {"/p", "tervanholt://x"}, "/"); });
  EXPECT_TRUE(rig.deep_links().empty());
  EXPECT_FALSE(main_window_shown(rig.shell));
}

TEST(LaunchDeepLinks, AreTheArgumentsOfTheSchemeAsParsed) {
  EXPECT_EQ(app::launch_deep_links({"tervanholt://not-the-program-path", "--x", "tervanholt://a?b=1", "https://x/",
                                    "TERVANHOLT://B/./c", "tervanholt:", "tervanholt://bad host"},
                                   "tervanholt"),
            (std::vector<std::string>{"tervanholt://a?b=1", "tervanholt://B/c", "tervanholt:"}));
  // The result is the JSON array of strings that on_deep_link_urls takes as its payload.
  EXPECT_EQ(app::deep_link_payload({"tervanholt://a", "tervanholt://b"}), R"(["tervanholt://a","tervanholt://b"])");
}

}  // namespace
