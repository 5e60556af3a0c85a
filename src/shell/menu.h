#pragma once
// Menus as data: the program describes its menu bar and the tray's menu, and
// each front shows them in its own way. Custom items report their id to a
// handler; predefined items are the system's standard ones, carried out by
// the front itself and never reported.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_error.h"

namespace tervanholt::shell {

enum class PredefinedItem { About, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll };

// "Ctrl+N", "Ctrl+Shift+Z", "F11": modifiers Ctrl, Shift and Alt in any
// order, then one printable character or a function key F1..F24.
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  std::string key;  // one character (letters upper-case), or "F1".."F24"
  bool operator==(const Accelerator&) const = default;
};

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

struct MenuItem {
  enum class Kind { Custom, Predefined, Separator };
  Kind kind = Kind::Separator;
  std::string id;           // Custom: what the menu event carries
  std::string label;        // Custom: as shown
  std::string accelerator;  // Custom: empty for none
  bool enabled = true;
  PredefinedItem predefined = PredefinedItem::About;

  static MenuItem custom(std::string id, std::string label, std::string accelerator = {});
  static MenuItem standard(PredefinedItem item);
  static MenuItem separator();
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// The standard label and shortcut of a predefined item on this desktop.
std::string_view standard_label(PredefinedItem item);
std::string_view standard_accelerator(PredefinedItem item);
// The web view's editing command a predefined Edit item runs ("Undo", "Copy",
// ...); nullopt for items that are no editing command.
std::optional<std::string_view> editing_command(PredefinedItem item);

// Every custom item has a non-empty id used once and a valid accelerator.
std::expected<void, ShellError> validate_menu_items(const std::vector<MenuItem>& items);
std::expected<void, ShellError> validate_menu(const Menu& menu);

}  // namespace tervanholt::shell
