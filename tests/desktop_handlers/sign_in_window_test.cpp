// The sign-in window: what "open_auth_window" builds, which URLs it refuses,
// and the navigation hook that hands the redirect to the main window.
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "capture/log_capture.h"
#include "commands/auth_window.h"
#include "shell/headless.h"

using namespace tervanholt;
using shell::Answer;
using shell::HeadlessShell;
using shell::Json;

namespace {

// Drives the sign-in window from command to redirect. open() sends "open_auth_window" through the
// default handlers, navigate() plays a page load against the window's hook, and deep_links() reads
// what the hook passed on. Tests that check the log capture the auth module's target, to show that
// URL details stay out of it. The shell lives for one test, so windows, closed windows and events
// carry over between the rows of a table.
struct SignIn : ::testing::Test {
  HeadlessShell shell{app::ipc_handler(std::make_shared<const app::Dispatcher>(commands::default_handlers())),
                      shell::Paths::from_env({{"HOME", "/nonexistent"}})};

  Answer open(const std::string& url) {
    auto a = shell.call("open_auth_window", Json{{"url", url}});
    EXPECT_TRUE(a);
    // A missing answer becomes an error answer, so callers can compare the kind without checking
    // an optional first.
    return a ? *a : Answer::err("no answer");
  }
  bool has_window(const std::string& label) {
    const auto labels = shell.core()->window_labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  std::vector<shell::HeadlessShell::Event> deep_links() {
    // Lets queued events arrive first. The result covers every deep link since the shell started,
    // so callers compare sizes before and after.
    shell.run_on_main([] {});
    std::vector<shell::HeadlessShell::Event> out;
    for (auto& e : shell.events())
      if (e.name == "deep-link-received") out.push_back(e);
    return out;
  }
};

}  // namespace

TEST_F(SignIn, OpensASeparateWindowOnTheHttpsPage) {
  tervanholt::testing::LogCapture log("tervanholt_lib::commands::auth");
  const auto a = open("https://id.example.com/authorize?client=1&state=secret#x");
  ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.value.dump();
  EXPECT_EQ(a.value, nullptr);
  const auto spec = shell.core()->window_spec("oauth");
  ASSERT_TRUE(spec);
  // The window gets the whole URL, query and fragment included, while the log line below names the
  // host only.
  EXPECT_EQ(spec->url, "https://id.example.com/authorize?client=1&state=secret#x");
  EXPECT_EQ(spec->title, "Sign in");
  EXPECT_EQ(spec->inner_size, (shell::LogicalSize{480, 720}));
  EXPECT_EQ(spec->min_inner_size, (shell::LogicalSize{360, 560}));
  EXPECT_TRUE(spec->centered);
  // The length is pinned as a number because the comparison with the constant would still pass if
  // the constant itself were changed.
  EXPECT_EQ(spec->user_agent.size(), 119u);
  EXPECT_EQ(spec->user_agent, commands::auth_window::AUTH_USER_AGENT);
  EXPECT_EQ(log.count("[Auth] Opening in-app OAuth window (id.example.com)"), 1u);
  EXPECT_EQ(log.count("secret"), 0u);
}

TEST_F(SignIn, OnlyHttpsUrlsAreShownAndAnOpenWindowClosesFirst) {
  const std::vector<std::string> refused = {
      "http://id.example.com/login", "file:///etc/passwd", "data:text/html,<p>hi</p>", "javascript:alert(1)",
      "tervanholt://cb?code=1",      "ftp://id.example.com/",  "not a url",          "",
      "https:no-host",
  };
  for (const auto& url : refused) {
    // A window is opened anew for each row. Without it, its absence after the refusal would prove
    // nothing.
    ASSERT_EQ(open("https://id.example.com/").kind, Answer::Kind::Ok);
    const auto a = open(url);
    EXPECT_EQ(a.kind, Answer::Kind::Err) << url;
    ASSERT_TRUE(a.value.is_string()) << url;
    EXPECT_TRUE(a.value.get<std::string>().starts_with("Invalid OAuth URL: ")) << url << ": " << a.value.dump();
    // The window that was open went away before the URL was looked at.
    EXPECT_FALSE(has_window("oauth")) << url;
  }
  // The scheme is matched without regard to case.
  EXPECT_EQ(open("HTTPS://ID.example.com/").kind, Answer::Kind::Ok);
}

TEST_F(SignIn, PlainHttpIsShownOnlyForTheLoopbackBackendThisStartWasPointedAt) {
  struct Case {
    std::string url;
    std::optional<std::string> loopback;  // the start's backend override
    bool opened;
  };
  const std::string backend = "http://127.0.0.1:54321";
  // Plain HTTP must match the override in host and port. With port 54321 given, 54322 and a
  // missing port are refused, and "localhost" does not stand in for 127.0.0.1. HTTPS needs no
  // match.
  const std::vector<Case> cases = {
      {backend + "/auth/v1/authorize?provider=google", backend, true},
      {"http://[::1]:54321/auth/v1/authorize", "http://[::1]:54321", true},
      {backend + "/auth/v1/authorize", std::nullopt, false},
      {"http://127.0.0.1:54322/auth/v1/authorize", backend, false},
      {"http://127.0.0.1/auth/v1/authorize", backend, false},
      {"http://localhost:54321/auth/v1/authorize", backend, false},
      {"http://id.example.com/login", backend, false},
      {"https://id.example.com/login", backend, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    commands::Result result;
    // Called directly and not by command, so that each row can pass its own override. The result
    // is read right after, which relies on run_on_main returning once the task has run.
    shell.run_on_main([&] { result = commands::auth_window::open_auth_window(shell.core(), c.url, c.loopback); });
    EXPECT_EQ(result.has_value(), c.opened) << (result ? result->dump() : result.error());
    // The second row leaves its window open, so the refusal in the third also shows that the old
    // window is closed when the new URL is turned down.
    EXPECT_EQ(has_window("oauth"), c.opened);
    if (!c.opened) EXPECT_TRUE(result.error().starts_with("Invalid OAuth URL: ")) << result.error();
  }
}

TEST_F(SignIn, ANewWindowReplacesTheOpenOneAndClosingIsAlwaysFine) {
  ASSERT_EQ(open("https://a.example.com/").kind, Answer::Kind::Ok);
  ASSERT_EQ(open("https://b.example.com/").kind, Answer::Kind::Ok);
  // The list is a history: "oauth" is in it for the first window, although a second one with the
  // same label is now open.
  EXPECT_EQ(shell.closed_windows(), std::vector<std::string>{"oauth"});
  EXPECT_EQ(shell.core()->window_spec("oauth")->url, "https://b.example.com/");
  EXPECT_EQ(shell.call("close_auth_window")->value, nullptr);
  EXPECT_FALSE(has_window("oauth"));
  // With no window left to close, the command still answers Ok with null.
  const auto again = shell.call("close_auth_window");
  EXPECT_EQ(again->kind, Answer::Kind::Ok);
  EXPECT_EQ(again->value, nullptr);
  EXPECT_TRUE(has_window("main"));
}

TEST_F(SignIn, TheRedirectToTheProgramsSchemeGoesToTheMainWindowOnlyAndClosesTheWindow) {
  struct Case {
    std::string url;
    bool allowed;
    std::string forwarded;  // the event's payload when cancelled
  };
  // The scheme must match as a whole, so "tervanholtx" loads like any page. Case is ignored, and
  // the forwarded URL carries the scheme in lower case. The slashes are not required:
  // "tervanholt:cb" is caught as well.
  const std::vector<Case> cases = {
      {"https://id.example.com/login?next=%2Fdone", true, ""},
      {"https://id.example.com/callback#token", true, ""},
      {"about:blank", true, ""},
      {"other-app://cb?code=1", true, ""},      // another program's scheme loads (or fails) like any page
      {"tervanholtx://cb?code=1", true, ""},
      {"tervanholt://cb?code=1#f", false, "tervanholt://cb?code=1#f"},
      {"TERVANHOLT://cb?code=2", false, "tervanholt://cb?code=2"},
      {"tervanholt:cb", false, "tervanholt:cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh capture for each row, so the count of one below belongs to this redirect alone.
    tervanholt::testing::LogCapture log("tervanholt_lib::commands::auth");
    // Earlier rows have already forwarded links on the same shell, so only the growth counts.
    const auto before = deep_links().size();
    ASSERT_EQ(open("https://id.example.com/").kind, Answer::Kind::Ok);
    EXPECT_EQ(shell.navigate("oauth", c.url), c.allowed);
    const auto links = deep_links();
    if (c.allowed) {
      EXPECT_EQ(links.size(), before);
      EXPECT_TRUE(has_window("oauth"));
      // The window stays open here; the next row's open() replaces it.
      continue;
    }
    ASSERT_EQ(links.size(), before + 1);
    EXPECT_EQ(links.back().payload, Json(c.forwarded));
    // Addressed to one window, unlike the menu's events, whose empty target means every window.
    EXPECT_EQ(links.back().target, "main");
    EXPECT_FALSE(has_window("oauth"));
    EXPECT_EQ(log.count("[Auth] Intercepted redirect, forwarding to main window"), 1u);
    // The log shows the scheme and host only: never the code.
    EXPECT_EQ(log.count("code="), 0u);
  }
}

TEST_F(SignIn, NavigationLogsShowSchemeAndHostOnly) {
  tervanholt::testing::LogCapture log("tervanholt_lib::commands::auth");
  ASSERT_EQ(open("https://id.example.com/").kind, Answer::Kind::Ok);
  EXPECT_EQ(shell.navigate("oauth", "https://id.example.com/login?password=hunter2"), true);
  EXPECT_EQ(shell.navigate("oauth", "tervanholt://cb?code=1#f"), false);
  // Path and query are dropped: "/login?password=hunter2" leaves no trace. The count of one also
  // shows that opening the window on the same host logged no navigation line.
  EXPECT_EQ(log.count("[Auth] auth-window navigation: https://id.example.com"), 1u);
  EXPECT_EQ(log.count("[Auth] auth-window navigation: tervanholt://cb"), 1u);
  EXPECT_EQ(log.count("hunter2"), 0u);
  EXPECT_EQ(log.count("code"), 0u);
  // A redirect the parser cannot read is cancelled; the parser's complaint,
  // which quotes the URL's parts, stays out of the log.
  ASSERT_EQ(open("https://id.example.com/").kind, Answer::Kind::Ok);
  // The bracket starts an IPv6 host that is never closed, so parsing fails, yet the scheme is
  // still recognised and the load is stopped. The window had to be opened again because the
  // redirect above closed it.
  EXPECT_EQ(shell.navigate("oauth", "tervanholt://[code=SECRET/cb"), false);
  EXPECT_EQ(log.count("SECRET"), 0u);
}

TEST_F(SignIn, TheRedirectIsForwardedWhileTheMainWindowIsHidden) {
  shell.core()->get_window("main")->hide();
  ASSERT_EQ(open("https://id.example.com/").kind, Answer::Kind::Ok);
  EXPECT_EQ(shell.navigate("oauth", "tervanholt://cb?code=9"), false);
  ASSERT_EQ(deep_links().size(), 1u);
  // Forwarding delivers the event without bringing the hidden main window up.
  EXPECT_FALSE(shell.core()->window_state("main")->visible);
}
