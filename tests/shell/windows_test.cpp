// Windows, menus and the tray in the shell core, driven through the headless
// shell as a front reports what the user did.
#include <gtest/gtest.h>

#include <thread>

#include "shell/headless.h"
#include "support/eventually.h"

using namespace tervanholt;
using shell::HeadlessShell;
using shell::Json;
using shell::WindowOp;
using tervanholt::test_support::eventually;

namespace {

// The shell is returned as a prvalue, so it is built directly in the caller's variable and is
// never moved. Its handler knows no command; these tests act on windows and menus instead.
HeadlessShell make_shell() {
  return HeadlessShell([](shell::Invocation&) { return false; }, shell::Paths::from_env({{"HOME", "/nonexistent"}}));
}

}  // namespace

TEST(ShellWindows, TheWindowEventHandlerMayHoldACloseAndSeesEveryRequest) {
  auto s = make_shell();
  std::vector<std::string> asked;
  bool hold = true;
  // Captures hold by reference, so changing it later lets the same handler stop or allow a close.
  s.core()->set_window_event_handler([&](shell::AppHandle&, shell::Window& w, shell::WindowEvent& e) {
    asked.push_back(w.label());
    if (hold && w.label() == "main") e.prevent_close();
  });
  EXPECT_FALSE(s.request_close("main"));
  EXPECT_TRUE(s.closed_windows().empty());
  // A close asked for by the program goes through the same handler.
  s.run_on_main([&] { s.core()->get_window("main")->close(); });
  EXPECT_TRUE(s.closed_windows().empty());
  hold = false;
  EXPECT_TRUE(s.request_close("main"));
  EXPECT_FALSE(s.request_close("main"));  // already gone: nothing to ask
  // Three entries: the held request, the held close() from the program and the request that went
  // through. The fourth request finds no window, so the handler is not asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "main", "main"}));
  EXPECT_EQ(s.closed_windows(), std::vector<std::string>{"main"});
}

TEST(ShellWindows, AHandlerThatThrowsDoesNotHoldTheClose) {
  auto s = make_shell();
  s.core()->set_window_event_handler(
      [](shell::AppHandle&, shell::Window&, shell::WindowEvent&) { throw std::runtime_error("broken"); });
  // True means that the window closed: a broken handler must not leave the user with a window that
  // cannot be closed.
  EXPECT_TRUE(s.request_close("main"));
}

TEST(ShellWindows, OperationsFromAnyThreadReachTheWindowOnTheMainThread) {
  auto s = make_shell();
  auto main = s.core()->get_window("main");
  std::thread other([&] {
    main->hide();
    main->set_fullscreen(true);
  });
  other.join();
  // The join only proves that the calls returned, not that the main thread has carried them out,
  // so the state is polled. It is empty once the window is gone, hence the check of st first.
  EXPECT_TRUE(eventually([&] {
    auto st = main->state();
    return st && !st->visible && st->fullscreen;
  }));
  main->show();
  main->set_focus();
  main->set_fullscreen(false);
  // Compares the whole state at once, so showing, focusing and leaving fullscreen must all have
  // taken effect; an empty state compares unequal.
  EXPECT_TRUE(eventually([&] { return main->state() == shell::WindowState{true, false, false, true}; }));
  ASSERT_TRUE(s.request_close("main"));
  main->show();  // a handle outlives its window harmlessly
  EXPECT_FALSE(main->state());
  EXPECT_EQ(s.core()->get_window("main"), nullptr);
}

TEST(ShellWindows, EventsForOneWindowReachOnlyAWindowThatExists) {
  auto s = make_shell();
  s.core()->emit_to("main", "e1", 1);
  s.core()->emit_to("oauth", "e2", 2);
  s.core()->emit("e3", 3);
  // An empty task run after the emits, so that what they queued for the main thread is delivered
  // before events() is read.
  s.run_on_main([] {});
  const auto events = s.events();
  // "e2" is dropped because this shell has no oauth window; an event is not kept for a window that
  // might open later.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "e1");
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[1].name, "e3");
  EXPECT_EQ(events[1].target, "");
}

TEST(ShellWindows, ALabelIsUsedOnceAndANavigationHookDecides) {
  auto s = make_shell();
  std::vector<std::string> seen;
  shell::WindowSpec spec;
  spec.label = "oauth";
  spec.on_navigation = [&](const std::string& url) {
    // Recorded before the throw, so the failing navigation counts among the three seen at the end.
    seen.push_back(url);
    if (url == "throw:") throw std::runtime_error("broken hook");
    return url.starts_with("https:");
  };
  s.run_on_main([&] {
    EXPECT_TRUE(s.core()->create_window(spec));
    auto again = s.core()->create_window(spec);
    // Inside a lambda a failed ASSERT leaves only the lambda, so the navigation checks below would
    // still run.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a window with label `oauth` already exists");
    // The shell starts with a window called main, so this label is taken without the test having
    // created it.
    spec.label = "main";
    EXPECT_FALSE(s.core()->create_window(spec));
  });
  EXPECT_EQ(s.navigate("oauth", "https://a/"), true);
  EXPECT_EQ(s.navigate("oauth", "ftp://a/"), false);
  EXPECT_EQ(s.navigate("oauth", "throw:"), false);  // a failing hook keeps the window where it is
  EXPECT_EQ(s.navigate("main", "anything:"), true);  // no hook
  // With no such window there is no decision to report, which nullopt keeps apart from a refusal
  // (false).
  EXPECT_EQ(s.navigate("nowhere", "https://a/"), std::nullopt);
  // Only the three oauth navigations reach the hook: main was made without one and "nowhere" does
  // not exist.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ShellMenus, MenuAndTrayEventsReachTheirHandlersOnTheMainThread) {
  auto s = make_shell();
  std::vector<std::string> got;
  bool on_main = true;
  s.core()->set_menu_event_handler([&](shell::AppHandle&, const std::string& id) {
    on_main = on_main && s.loop().is_main_thread();
    got.push_back("menu " + id);
  });
  shell::Tray tray;
  tray.menu = {shell::MenuItem::custom("a", "A")};
  tray.on_menu_event = [&](shell::AppHandle&, const std::string& id) { got.push_back("tray " + id); };
  tray.on_icon_event = [&](shell::AppHandle&, const shell::TrayIconEvent&) { got.push_back("icon"); };
  s.run_on_main([&] { ASSERT_TRUE(s.core()->set_tray(tray)); });
  s.choose_menu_item("x");
  s.choose_tray_item("a");
  s.tray_icon_event({});
  // Read without waiting, so each of the three calls above must return only after its handler has
  // run. The prefixes show that a tray choice goes to the tray's own handler and not to the menu
  // handler as well.
  EXPECT_EQ(got, (std::vector<std::string>{"menu x", "tray a", "icon"}));
  EXPECT_TRUE(on_main);

  shell::Tray twice;
  // A handler is given only the id, so it could not tell these two items apart; set_tray refuses
  // such a menu.
  twice.menu = {shell::MenuItem::custom("a", "A"), shell::MenuItem::custom("a", "B")};
  s.run_on_main([&] { EXPECT_FALSE(s.core()->set_tray(twice)); });
}
