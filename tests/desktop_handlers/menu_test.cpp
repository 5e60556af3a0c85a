// The menu bar's model and what its items do, driven through the headless
// shell as a user would choose them.
#include <gtest/gtest.h>

#include "app/menu.h"
#include "shell/headless.h"

using namespace tervanholt;
using shell::HeadlessShell;
using shell::Json;
using shell::MenuItem;
using shell::PredefinedItem;
using platform::RecordingOpener;

namespace {

// A fixed HOME keeps the shell's paths independent of the user who runs the tests.
shell::Paths test_paths() { return shell::Paths::from_env({{"HOME", "/nonexistent-home"}}); }

// "label [accelerator]" for a custom item, "=Label" for a predefined one, "-" for a separator.
std::vector<std::string> describe(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    switch (i.kind) {
      case MenuItem::Kind::Separator: out.push_back("-"); break;
      case MenuItem::Kind::Predefined: out.push_back("=" + i.label); break;
      case MenuItem::Kind::Custom:
        // The id leads, so zoom-in reads "zoom-in Zoom In [Ctrl+=]" and an item without a shortcut
        // simply ends after its label. Predefined items show no shortcut here; those have their
        // own test.
        out.push_back(i.id + " " + i.label + (i.accelerator.empty() ? "" : " [" + i.accelerator + "]"));
        break;
    }
  }
  return out;
}

// The command handler answers false to everything, since these tests send no commands. Only the
// menu handler is connected, so what a test sees comes from choosing items.
struct MenuShell : ::testing::Test {
  HeadlessShell shell{[](shell::Invocation&) { return false; }, test_paths()};
  void SetUp() override { shell.core()->set_menu_event_handler(app::on_menu_event); }
};

}  // namespace

TEST(AppMenu, SubmenusItemsAndShortcutsInMenuBarOrder) {
  auto menu = app::build_app_menu();
  ASSERT_TRUE(menu) << menu.error().message();
  // Fatal, because the loop below indexes the submenus by the position of the expected rows.
  ASSERT_EQ(menu->submenus.size(), 5u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      // Services, Hide, Hide Others and Show All have no counterpart on this desktop.
      {"Tervanholt", {"=About", "-", "=Quit"}},
      {"File", {"new-project New Project [Ctrl+N]", "import-audio Import Audio", "-", "=Close Window"}},
      {"Edit", {"=Undo", "=Redo", "-", "=Cut", "=Copy", "=Paste", "=Select All"}},
      {"View",
       {"zoom-in Zoom In [Ctrl+=]", "zoom-out Zoom Out [Ctrl+-]", "zoom-actual Actual Size [Ctrl+0]", "-",
        "toggle-fullscreen Toggle Fullscreen [F11]"}},
      {"Help", {"documentation Documentation", "send-feedback Send Feedback"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menu->submenus[i].label, expected[i].first);
    EXPECT_EQ(describe(menu->submenus[i].items), expected[i].second) << expected[i].first;
    // describe() leaves out the enabled flag, so it is checked separately.
    for (const auto& item : menu->submenus[i].items) EXPECT_TRUE(item.enabled);
  }
}

TEST(AppMenu, PredefinedItemsUseTheStandardShortcutsAndEditingCommands) {
  struct Case {
    PredefinedItem item;
    std::string accelerator;
    // Set for the items that edit text. Close Window, Quit and About have no editing command, and
    // About has no shortcut either.
    std::optional<std::string_view> command;
  };
  const std::vector<Case> cases = {
      {PredefinedItem::Undo, "Ctrl+Z", "Undo"},        {PredefinedItem::Redo, "Ctrl+Shift+Z", "Redo"},
      {PredefinedItem::Cut, "Ctrl+X", "Cut"},          {PredefinedItem::Copy, "Ctrl+C", "Copy"},
      {PredefinedItem::Paste, "Ctrl+V", "Paste"},      {PredefinedItem::SelectAll, "Ctrl+A", "SelectAll"},
      {PredefinedItem::CloseWindow, "Ctrl+W", std::nullopt}, {PredefinedItem::Quit, "Ctrl+Q", std::nullopt},
      {PredefinedItem::About, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto item = MenuItem::standard(c.item);
    EXPECT_EQ(item.accelerator, c.accelerator) << item.label;
    EXPECT_EQ(shell::editing_command(c.item), c.command) << item.label;
  }
}

TEST(Accelerators, ParseModifiersAndOneKey) {
  using A = shell::Accelerator;
  // The fields are Ctrl, Shift, Alt and the key, in that order, whatever order the text uses:
  // "Shift+Ctrl+Z" gives true, true, false, "Z".
  EXPECT_EQ(shell::parse_accelerator("Ctrl+N"), (A{true, false, false, "N"}));
  // A letter key is stored in upper case, so both spellings compare equal.
  EXPECT_EQ(shell::parse_accelerator("Ctrl+n"), (A{true, false, false, "N"}));
  EXPECT_EQ(shell::parse_accelerator("Ctrl+="), (A{true, false, false, "="}));
  EXPECT_EQ(shell::parse_accelerator("Ctrl+-"), (A{true, false, false, "-"}));
  // The plus sign is both separator and key. A second one after "Ctrl+" is the key itself, while
  // "Ctrl+" alone is refused below for having none.
  EXPECT_EQ(shell::parse_accelerator("Ctrl++"), (A{true, false, false, "+"}));
  EXPECT_EQ(shell::parse_accelerator("Shift+Ctrl+Z"), (A{true, true, false, "Z"}));
  EXPECT_EQ(shell::parse_accelerator("F11"), (A{false, false, false, "F11"}));
  EXPECT_EQ(shell::parse_accelerator("Alt+F4"), (A{false, false, true, "F4"}));
  // Refused are a missing, blank or two-letter key, an unknown or repeated modifier, function keys
  // numbered 0 or 25, and a number with a leading zero.
  for (const char* bad : {"", "Ctrl+", "Ctrl+NN", "CmdOrCtrl+N", "F0", "F25", "Ctrl+Ctrl+N", "Ctrl+ ", "F011"})
    EXPECT_FALSE(shell::parse_accelerator(bad)) << bad;
}

TEST(Accelerators, AMenuWithABadShortcutOrATwiceUsedIdIsRefused) {
  shell::Menu bad_key{{{"File", {MenuItem::custom("a", "A", "Cmd+A")}}}};
  auto r = shell::validate_menu(bad_key);
  ASSERT_FALSE(r);
  // The message nests from the outside in: the menu, the item's id, then the parser's complaint
  // with the shortcut as written.
  EXPECT_EQ(r.error().message(), "invalid menu: item \"a\": invalid accelerator \"Cmd+A\"");
  // Ids must be unique across the whole menu, not just within a submenu, since an item is chosen
  // by its id alone.
  shell::Menu twice{{{"File", {MenuItem::custom("a", "A")}}, {"Edit", {MenuItem::custom("a", "B")}}}};
  EXPECT_FALSE(shell::validate_menu(twice));
  HeadlessShell s([](shell::Invocation&) { return false; }, test_paths());
  EXPECT_FALSE(s.core()->set_menu(twice));
  // A refused menu leaves nothing behind: the shell still has no menu at all.
  EXPECT_FALSE(s.core()->menu());
}

TEST_F(MenuShell, EachItemEmitsItsEventOrOpensItsPageAndNothingElse) {
  struct Case {
    std::string id;
    std::optional<std::string> event;  // the "menu-action" payload
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"new-project", "new-project", std::nullopt},
      {"import-audio", "import-audio", std::nullopt},
      {"zoom-in", "zoom-in", std::nullopt},
      {"zoom-out", "zoom-out", std::nullopt},
      {"zoom-actual", "zoom-actual", std::nullopt},
      {"documentation", std::nullopt, app::documentation_url()},
      {"send-feedback", std::nullopt, app::contact_url()},
      {"close-window", std::nullopt, std::nullopt},  // not a menu item: a window event's payload only
      {"no-such-item", std::nullopt, std::nullopt},
  };
  // The shell's lists grow across the rows, so these hold the totals expected so far. After the
  // five event rows they stand at 5 and 0; "documentation" then leaves the first at 5 and raises
  // the second to 1.
  std::size_t events = 0, opened = 0;
  for (const auto& c : cases) {
    shell.choose_menu_item(c.id);
    shell.run_on_main([] {});  // an emitted event is delivered after the handler returns
    const auto got = shell.events();
    const auto calls = shell.opener().calls();
    if (c.event) {
      // Fatal, because back() on an empty list would be undefined.
      ASSERT_EQ(got.size(), events + 1) << c.id;
      EXPECT_EQ(got.back().name, "menu-action");
      EXPECT_EQ(got.back().payload, Json(*c.event));
      EXPECT_EQ(got.back().target, "");  // every window
      ++events;
    }
    if (c.opened) {
      ASSERT_EQ(calls.size(), opened + 1) << c.id;
      EXPECT_EQ(calls.back(), (RecordingOpener::Call{RecordingOpener::Call::Kind::OpenUrl, *c.opened}));
      ++opened;
    }
    // Checked for every row, so an item that should only open a page fails if it also emits an
    // event, and the reverse. The last two rows must change neither total.
    EXPECT_EQ(got.size(), events) << c.id;
    EXPECT_EQ(calls.size(), opened) << c.id;
  }
  // No row toggles fullscreen, so the window must still be in its first mode.
  EXPECT_EQ(shell.core()->window_state("main")->fullscreen, false);
}

TEST_F(MenuShell, HelpPagesLieOnTheMakersSite) {
  EXPECT_TRUE(app::documentation_url().starts_with("https://"));
  EXPECT_TRUE(app::documentation_url().ends_with("/help"));
  EXPECT_TRUE(app::contact_url().ends_with("/contact"));
  // Without a browser the page is told, so it can say so.
  shell.opener().fail_with(platform::OpenerError{platform::OpenerError::Kind::LaunchFailed, "no browser"});
  shell.choose_menu_item("documentation");
  shell.choose_menu_item("send-feedback");
  shell.run_on_main([] {});
  // The opener records failed attempts too, so both calls are counted although no page opened.
  EXPECT_EQ(shell.opener().calls().size(), 2u);
  const auto got = shell.events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "menu-action");
  // The payload is not simply the id with a suffix: "send-feedback" reports
  // "feedback-unavailable".
  EXPECT_EQ(got[0].payload, Json("documentation-unavailable"));
  EXPECT_EQ(got[1].payload, Json("feedback-unavailable"));
}

TEST_F(MenuShell, ToggleFullscreenTwiceReturnsToTheFormerMode) {
  shell.choose_menu_item("toggle-fullscreen");
  EXPECT_TRUE(shell.core()->window_state("main")->fullscreen);
  shell.choose_menu_item("toggle-fullscreen");
  EXPECT_FALSE(shell.core()->window_state("main")->fullscreen);
  // Without a main window there is nothing to change.
  ASSERT_TRUE(shell.request_close("main"));
  // This fixture sets no close handler, so the window is really gone by now. Choosing the item
  // must then neither bring it back nor emit an event.
  shell.choose_menu_item("toggle-fullscreen");
  EXPECT_FALSE(shell.core()->window_state("main"));
  EXPECT_TRUE(shell.events().empty());
}
