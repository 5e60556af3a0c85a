/*
 * Sends commands through the program's IPC handler in a headless shell and compares the answers.
 * Plugin commands have the form plugin:area|command; the program's own have a bare name. Effects
 * are read from the shell afterwards: recorded opener calls, emitted events and exit requests.
 * Three refusals are told apart by their text: not allowed, not allowed for a window, and admitted
 * but not supported.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/plugins/builtin_plugins.h"
#include "app/context.h"
#include "app/plugins/plugin_router.h"
#include "shell/errors.h"
#include "shell/headless.h"

using namespace tervanholt;
using shell::Answer;
using shell::Json;
using platform::RecordingOpener;

namespace {

// The program's IPC handler in a headless shell: the 57 commands and the
// plugin router with the built-in plugins.
struct Rig {
  // Shared with the IPC handler, so a handler that a test adds after construction is seen by later
  // calls.
  std::shared_ptr<app::PluginRouter> router;
  std::unique_ptr<shell::HeadlessShell> shell;

  explicit Rig(app::BuiltinPluginOptions options = {}) {
    auto context = app::build_app_context(app::embedded_assets());
    EXPECT_TRUE(context.has_value());
    router = std::make_shared<app::PluginRouter>(std::make_shared<const app::AppContext>(std::move(*context)));
    app::register_builtin_plugins(*router, std::move(options));
    auto dispatcher = std::make_shared<const app::Dispatcher>(commands::default_handlers());
    // The paths come from this one-entry map instead of the tester's environment, so no real home
    // folder is involved.
    shell = std::make_unique<shell::HeadlessShell>(app::ipc_handler(dispatcher, router),
                                                   shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  }

  // The window is the caller's name and takes part in admission: "main" is the usual caller,
  // "oauth" the restricted one.
  Answer call(const std::string& cmd, Json args = Json::object(), const std::string& window = "main") {
    auto a = shell->call(cmd, std::move(args), window);
    // A missing answer is recorded as a failure and replaced by an error answer, so the test goes
    // on. An ASSERT could not be used here, because it returns without a value.
    if (!a) {
      ADD_FAILURE() << cmd << " was not answered";
      return Answer::err("no answer");
    }
    return *a;
  }
};

void expect_ok(const Answer& a, const Json& value) {
  // The kind is compared as well as the value, since an error could carry the same JSON. The dump
  // puts the error's text in the failure message.
  EXPECT_EQ(a.kind, Answer::Kind::Ok) << a.value.dump();
  EXPECT_EQ(a.value, value);
}

void expect_err(const Answer& a, const std::string& text) {
  EXPECT_EQ(a.kind, Answer::Kind::Err) << a.value.dump();
  EXPECT_EQ(a.value, text);
}

}  // namespace

TEST(PluginRouting, AdmittedServedCommandsAnswer) {
  Rig rig;
  expect_ok(rig.call("plugin:app|name"), "Tervanholt");
  expect_ok(rig.call("plugin:app|version"), "1.1.3");
  expect_ok(rig.call("plugin:updater|check"), nullptr);
  expect_ok(rig.call("plugin:deep-link|get_current"), nullptr);

  const auto first = rig.call("plugin:event|listen", {{"event", "upload:stats"}, {"handler", 1}});
  const auto second = rig.call("plugin:event|listen", {{"event", "deep-link-received"}, {"handler", 2}});
  // The ids must be numbers before they are used: the first is passed back as eventId to end its
  // subscription.
  ASSERT_TRUE(first.value.is_number_unsigned() && second.value.is_number_unsigned());
  EXPECT_NE(first.value, second.value);
  expect_ok(rig.call("plugin:event|unlisten", {{"event", "upload:stats"}, {"eventId", first.value}}), nullptr);
  expect_ok(rig.call("plugin:event|emit", {{"event", "page:ready"}, {"payload", {{"a", 1}}}}), nullptr);
  auto event = rig.shell->wait_event("page:ready", std::chrono::seconds(5));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, Json({{"a", 1}}));
  // The space and the '!' are both outside the permitted characters.
  expect_err(rig.call("plugin:event|emit", {{"event", "bad name!"}}),
             shell::invalid_args_error("plugin:event|emit", "event",
                                       "event names may only hold letters, digits, '-', '/', ':' and '_'"));
  expect_err(rig.call("plugin:event|listen"),
             shell::invalid_args_error("plugin:event|listen", "event", shell::missing_key_reason("event")));
}

TEST(PluginRouting, DeepLinkGetCurrentAnswersTheLaunchUrls) {
  // The inner braces fill the launch URLs. With none given, the same command answers null, not an
  // empty array, as the test above expects.
  Rig rig(app::BuiltinPluginOptions{{"tervanholt://open?x=1"}});
  expect_ok(rig.call("plugin:deep-link|get_current"), Json::array({"tervanholt://open?x=1"}));
}

TEST(PluginRouting, TheOpenersReachTheShellsOpener) {
  Rig rig;
  const std::string privacy = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  expect_ok(rig.call("plugin:opener|open_url", {{"url", "https://example.com/help"}}), nullptr);
  // The shell area's open takes its URL under "path", yet arrives at the opener as the same
  // OpenUrl kind as open_url.
  expect_ok(rig.call("plugin:shell|open", {{"path", privacy}}), nullptr);
  expect_ok(rig.call("plugin:opener|reveal_item_in_dir", {{"path", "/home/u/rec.ogg"}}), nullptr);
  using K = RecordingOpener::Call::Kind;
  EXPECT_EQ(rig.shell->opener().calls(),
            (std::vector<RecordingOpener::Call>{
                {K::OpenUrl, "https://example.com/help"}, {K::OpenUrl, privacy}, {K::Reveal, "/home/u/rec.ogg"}}));

  // The mailto URL passes the scope check, so the error answered next comes from the opener, with
  // its text behind a fixed prefix.
  rig.shell->opener().fail_with(platform::OpenerError{platform::OpenerError::Kind::LaunchFailed, "no handler"});
  expect_err(rig.call("plugin:opener|open_url", {{"url", "mailto:a@b"}}), "Could not open the URL: no handler");
}

TEST(PluginRouting, ProcessExitAndRestartAnswerThenEndTheProgram) {
  Rig rig;
  expect_ok(rig.call("plugin:process|exit", {{"code", 3}}), nullptr);
  expect_ok(rig.call("plugin:process|restart"), nullptr);
  expect_ok(rig.call("plugin:process|exit"), nullptr);
  // An empty task on the main thread lets work queued there earlier finish, so the exit requests
  // are complete when they are read.
  rig.shell->run_on_main([] {});
  // Each pair is the exit code and whether to restart: 3 as given, 0 with a restart, and 0 as the
  // default when no code is passed.
  EXPECT_EQ(rig.shell->exit_requests(),
            (std::vector<shell::ExitRequest>{{3, false}, {0, true}, {0, false}}));
  // 1ll << 40 is 1099511627776, far above the i32 maximum of 2147483647. The ll suffix matters, as
  // shifting a plain int that far is undefined.
  expect_err(rig.call("plugin:process|exit", {{"code", 1ll << 40}}),
             shell::invalid_args_error("plugin:process|exit", "code", "invalid value, expected i32"));
  rig.shell->run_on_main([] {});
  // Still three: an invalid code is answered with an error and requests no exit.
  EXPECT_EQ(rig.shell->exit_requests().size(), 3u);
}

TEST(PluginRouting, AdmittedUnservedCommandsAreNotSupported) {
  Rig rig;
  // These pass admission but have no handler here, hence "not supported" and not "not allowed".
  for (const char* cmd : {"plugin:window|title", "plugin:menu|new", "plugin:updater|download",
                          "plugin:vault|save", "plugin:vault|destroy", "plugin:path|join"})
    expect_err(rig.call(cmd), std::string(cmd) + " is not supported on this platform");
}

TEST(PluginRouting, RefusedCommandsNeverRun) {
  Rig rig;
  // Atomic because the handlers are registered in Task mode as well as Sync, and need not run on
  // the test's thread.
  std::atomic<int> ran{0};
  auto count = [&ran](app::PluginCall&) -> commands::Result {
    ++ran;
    return Json(nullptr);
  };
  // Handlers registered for commands that admission refuses.
  rig.router->add(app::AREA_VAULT, "remove_secret", app::RunMode::Sync, count);
  rig.router->add(app::AREA_WINDOW_STATE, "save_window_state", app::RunMode::Sync, count);
  rig.router->add(app::AREA_OPENER, "open_path", app::RunMode::Task, count);
  rig.router->add(app::AREA_EVENT, "emit_to", app::RunMode::Sync, count);

  expect_err(rig.call("plugin:vault|remove_secret"), "command plugin:vault|remove_secret not allowed");
  expect_err(rig.call("plugin:window-state|save_window_state"),
             "command plugin:window-state|save_window_state not allowed");
  expect_err(rig.call("plugin:opener|open_path", {{"path", "/tmp"}}), "command plugin:opener|open_path not allowed");
  // The refusal depends on the caller: the same command from "main" runs at the end of this test.
  expect_err(rig.call("plugin:event|emit_to", Json::object(), "oauth"),
             "command plugin:event|emit_to not allowed for window oauth");
  expect_err(rig.call("plugin:no-such-area|x"), "command plugin:no-such-area|x not allowed");
  // The command itself is admitted, as shown by the opener test; here its argument is refused, so
  // the text names the scope.
  expect_err(rig.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
             "command plugin:opener|open_url not allowed: the URL is not in the opener's scope");
  expect_err(rig.call("plugin:process|exit", Json::object(), "oauth"),
             "command plugin:process|exit not allowed for window oauth");
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(rig.shell->opener().calls().empty());
  // Without this round through the main thread, an exit request still waiting there would escape
  // the check for none.
  rig.shell->run_on_main([] {});
  EXPECT_TRUE(rig.shell->exit_requests().empty());

  // The same handler runs once admitted.
  expect_ok(rig.call("plugin:event|emit_to"), nullptr);
  EXPECT_EQ(ran.load(), 1);
}

TEST(PluginRouting, AnotherModuleServesItsAreaThroughTheRegistration) {
  Rig rig;
  std::atomic<bool> on_main{false};
  // The answer repeats an argument and the window, which shows that both reach a handler run as a
  // task.
  rig.router->add(app::AREA_VAULT, "save", app::RunMode::Task, [](app::PluginCall& call) -> commands::Result {
    return Json({{"saved", call.args.value("client", "")}, {"window", call.window}});
  });
  // The Sync handler notes its thread, and the test expects the main one. Its error string is
  // answered unchanged.
  rig.router->add(app::AREA_VAULT, "initialize", app::RunMode::Sync, [&](app::PluginCall& call) -> commands::Result {
    on_main = call.app->main_loop().is_main_thread();
    return std::unexpected(std::string("the vault is locked"));
  });
  // A thrown exception must not escape the router: it becomes an answer with "internal error: "
  // before its message.
  rig.router->add(app::AREA_VAULT, "load_client", app::RunMode::Task,
                  [](app::PluginCall&) -> commands::Result { throw std::runtime_error("boom"); });
  expect_ok(rig.call("plugin:vault|save", {{"client", "c1"}}), Json({{"saved", "c1"}, {"window", "main"}}));
  expect_err(rig.call("plugin:vault|initialize"), "the vault is locked");
  EXPECT_TRUE(on_main.load());
  expect_err(rig.call("plugin:vault|load_client"), "internal error: boom");
  // Serving an area does not widen admission: vault commands now have handlers, yet this one is
  // still refused.
  expect_err(rig.call("plugin:vault|remove_secret"), "command plugin:vault|remove_secret not allowed");
}

TEST(PluginRouting, TheProgramsOwnCommandsKeepTheirRule) {
  Rig rig;
  expect_ok(rig.call("get_capture_error"), nullptr);
  expect_err(rig.call("get_capture_error", Json::object(), "oauth"),
             shell::caller_not_allowed_error("get_capture_error", "oauth"));
  expect_err(rig.call("no_such_command"), shell::unknown_command_error("no_such_command"));
}
