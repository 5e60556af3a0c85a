/*
 * Pins the resolved allow list: which commands are granted, to which window, and how many in each
 * area. The list is compared both with fixed counts and with the default sets it is drawn from, so
 * a silent addition or loss fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/allow_list.h"

using namespace tervanholt::app;

TEST(AllowList, EveryEntryIsForTheMainWindowOnlyAndNoneForWindowState) {
  const auto list = resolve_allow_list();
  ASSERT_EQ(list.entries().size(), 112u);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : list.entries()) {
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << e.area << "|" << e.command;
    EXPECT_NE(e.area, AREA_WINDOW_STATE) << e.command;
    EXPECT_TRUE(seen.insert({e.area, e.command}).second) << "granted twice: " << e.area << "|" << e.command;
    // Compares addresses: find must return the list's own entry, not merely an equal one.
    EXPECT_EQ(list.find(e.area, e.command), &e);
  }
}

TEST(AllowList, GrantsTheDefaultSetsOfTheAreasInUseAndTwoFurtherVaultCommands) {
  const auto list = resolve_allow_list();
  std::map<std::string, std::size_t> per_area;
  for (const auto& e : list.entries()) ++per_area[e.area];
  // The counts add up to the 112 entries checked above.
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},   {"deep-link", 1}, {"event", 4},   {"image", 5},  {"menu", 22},
      {"opener", 2}, {"path", 8},     {"process", 2}, {"resources", 1}, {"shell", 1},
      {"vault", 10}, {"tray", 12},    {"updater", 4}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_area, expected);

  for (const auto& d : area_default_sets()) {
    for (const auto& c : d.commands) {
      // Window state has a default set too, but none of it may be granted.
      if (d.area == AREA_WINDOW_STATE) EXPECT_EQ(list.find(d.area, c), nullptr) << c;
      else EXPECT_NE(list.find(d.area, c), nullptr) << d.area << "|" << c;
    }
  }
  EXPECT_NE(list.find(AREA_VAULT, "destroy"), nullptr);
  EXPECT_NE(list.find(AREA_VAULT, "remove_store_record"), nullptr);
  EXPECT_EQ(list.find(AREA_VAULT, "remove_secret"), nullptr);
  EXPECT_EQ(list.find(AREA_OPENER, "open_path"), nullptr);
}
