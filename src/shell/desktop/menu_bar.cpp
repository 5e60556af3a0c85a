/*
 * Turns the shell's menu data into GTK widgets: build_menu_bar() makes one top entry per submenu
 * and fills it through build_menu(), which calls build_item() for each entry. Items share one
 * MenuActions, and activating one calls the matching callback if it is set.
 */
#include "shell/desktop/menu_bar.h"

#include "base/log.h"
#include "shell/desktop/accelerator.h"

namespace tervanholt::shell::desktop {

namespace {

// Holds a copy of the item, so the menu data passed to the builders need not outlive the call.
struct ItemAction {
  std::shared_ptr<MenuActions> actions;
  MenuItem item;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<ItemAction*>(data);
  if (a->item.kind == MenuItem::Kind::Custom) {
    if (a->actions->custom) a->actions->custom(a->item.id);
  } else if (a->actions->predefined) {
    a->actions->predefined(a->item.predefined);
  }
}

// Runs when the signal connection's closure is released, which ties each ItemAction's life to its
// widget.
void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

void bind_accelerator(GtkWidget* widget, const std::string& text, GtkAccelGroup* accel_group) {
  if (!accel_group || text.empty()) return;
  // Text that does not parse and a key without a GTK equivalent end the same way: a warning, and
  // an item that works without a shortcut.
  auto parsed = parse_accelerator(text);
  auto gtk = parsed ? to_gtk_accelerator(*parsed) : std::nullopt;
  if (!gtk) {
    base::logger("tervanholt::shell::desktop").warn("no shortcut for \"{}\"", text);
    return;
  }
  gtk_widget_add_accelerator(widget, "activate", accel_group, gtk->key, gtk->modifiers, GTK_ACCEL_VISIBLE);
}

GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accel_group, const std::shared_ptr<MenuActions>& actions) {
  // Separators leave here, before any label, shortcut or callback is attached.
  if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  bind_accelerator(widget, item.accelerator, accel_group);
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ItemAction{actions, item}, free_action,
                        GConnectFlags(0));
  return widget;
}

}  // namespace

GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel_group,
                      std::shared_ptr<MenuActions> actions) {
  GtkWidget* menu = gtk_menu_new();
  // The menu needs the group as well as the items do.
  if (accel_group) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(item, accel_group, actions));
  return menu;
}

GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel_group, std::shared_ptr<MenuActions> actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_menu(submenu.items, accel_group, actions));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace tervanholt::shell::desktop
