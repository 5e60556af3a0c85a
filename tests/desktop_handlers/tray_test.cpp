// The tray icon's model and its handlers, driven through the headless shell.
#include <gtest/gtest.h>

#include "app/tray.h"
#include "app/window_icon.h"
#include "shell/headless.h"

using namespace tervanholt;
using shell::HeadlessShell;
using E = shell::TrayIconEvent;

namespace {

// Each test gets a fresh shell with the tray already built, so a test body only has to choose
// items or send events.
struct TrayShell : ::testing::Test {
  HeadlessShell shell{[](shell::Invocation&) { return false; }, shell::Paths::from_env({{"HOME", "/nonexistent"}})};
  void SetUp() override {
    // The assertion leaves only the lambda when it fails, but it still counts as a fatal failure
    // in SetUp, so gtest skips the test body.
    shell.run_on_main([&] { ASSERT_TRUE(app::build_tray(*shell.core(), app::default_window_icon())); });
  }
  // A window that does not exist reads as a default WindowState, so this helper cannot tell a
  // closed window from one in the default state.
  shell::WindowState main_state() { return shell.core()->window_state("main").value_or(shell::WindowState{}); }
};

}  // namespace

TEST_F(TrayShell, TooltipIconAndMenu) {
  const auto tray = shell.core()->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tervanholt");
  EXPECT_TRUE(tray->menu_on_left_click);
  ASSERT_TRUE(tray->icon);
  EXPECT_EQ(tray->icon->width, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096, which also pins the height that is not checked
  // on its own.
  EXPECT_EQ(tray->icon->rgba.size(), 4096u);
  ASSERT_EQ(tray->menu.size(), 3u);
  EXPECT_EQ(tray->menu[0].id, "show-hide");
  EXPECT_EQ(tray->menu[0].label, "Show / Hide Window");
  EXPECT_EQ(tray->menu[1].kind, shell::MenuItem::Kind::Separator);
  EXPECT_EQ(tray->menu[2].id, "tray-quit");
  EXPECT_EQ(tray->menu[2].label, "Quit Tervanholt");
}

TEST(Tray, AnIconThatIsNoWholeImageLeavesTheTrayWithoutOne) {
  HeadlessShell shell([](shell::Invocation&) { return false; }, shell::Paths::from_env({{"HOME", "/nonexistent"}}));
  // A 32 by 32 image needs 4096 bytes and this one has 100. Building must still succeed, so that a
  // bad icon costs the picture and not the menu.
  app::RgbaIcon broken{32, 32, std::vector<std::uint8_t>(100)};
  shell.run_on_main([&] { ASSERT_TRUE(app::build_tray(*shell.core(), broken)); });
  ASSERT_TRUE(shell.core()->tray());
  EXPECT_FALSE(shell.core()->tray()->icon);
}

TEST_F(TrayShell, ShowHideHidesAVisibleWindowAndShowsAndFocusesAHiddenOne) {
  // Visible and minimised, without focus. Starting minimised is what gives the later check its
  // meaning: showing from the menu must leave that flag alone.
  shell.run_on_main([&] { shell.core()->update_window_state("main", {true, true, false, false}); });
  shell.choose_tray_item("show-hide");
  EXPECT_FALSE(main_state().visible);
  shell.choose_tray_item("show-hide");
  EXPECT_TRUE(main_state().visible);
  EXPECT_TRUE(main_state().focused);
  EXPECT_TRUE(main_state().minimized);  // shown, not un-minimised
  // Without a main window nothing happens.
  ASSERT_TRUE(shell.request_close("main"));
  shell.choose_tray_item("show-hide");
  EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(TrayShell, QuitEndsTheProgramWithCodeZero) {
  // An unknown id must be ignored. The empty run on the main thread lets an exit that was posted
  // by mistake arrive before the list is checked.
  shell.choose_tray_item("no-such-item");
  shell.run_on_main([] {});
  EXPECT_TRUE(shell.exit_requests().empty());
  shell.choose_tray_item("tray-quit");
  shell.run_on_main([] {});  // the end is posted after the handler
  // Comparing the whole list also proves that one choice makes exactly one request.
  EXPECT_EQ(shell.exit_requests(), (std::vector<shell::ExitRequest>{{0, false}}));
}

TEST_F(TrayShell, OnlyAReleasedLeftClickShowsTheMainWindow) {
  struct Case {
    E event;
    bool shows;
  };
  // Every rejected event differs from the accepted last one in a single field: the button state,
  // the button or the kind.
  const std::vector<Case> cases = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Hidden, minimised and unfocused again before each case, so that no result carries over from
    // the one before.
    shell.run_on_main([&] { shell.core()->update_window_state("main", {false, true, false, false}); });
    shell.tray_icon_event(cases[i].event);
    const auto s = main_state();
    EXPECT_EQ(s.visible, cases[i].shows) << "case " << i;
    // Unlike the menu item, the click also restores a minimised window.
    EXPECT_EQ(!s.minimized, cases[i].shows) << "case " << i;
    EXPECT_EQ(s.focused, cases[i].shows) << "case " << i;
  }
}
