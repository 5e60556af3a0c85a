#pragma once
// GTK menus built from the shell's menu data. A custom item reports its id;
// a predefined item reports which one it is; the caller decides what that does.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/menu.h"

namespace tervanholt::shell::desktop {

struct MenuActions {
  std::function<void(const std::string& id)> custom;
  std::function<void(PredefinedItem item)> predefined;
};

// A GtkMenuBar (floating) for the menu; shortcuts go into `accel_group`.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel_group, std::shared_ptr<MenuActions> actions);
// A GtkMenu (floating) of the items; without an accel group no shortcut is bound.
GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel_group,
                      std::shared_ptr<MenuActions> actions);

}  // namespace tervanholt::shell::desktop
