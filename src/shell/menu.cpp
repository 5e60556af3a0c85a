/*
 * Turns shortcut text into its parts, supplies the fixed label, shortcut and editing command of
 * predefined items, and checks menus before they are used. parse_accelerator serves callers
 * directly and is also the test check_items applies to a custom item's shortcut, so what passes
 * validation can be parsed again later. Both validate functions run check_items with a set of ids
 * seen so far; how long that set lives decides whether an id must be unique in one list or across
 * a whole menu bar. Nothing is kept between calls.
 */
#include "shell/menu.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::shell {

namespace {

// The size test allows at most two digits, so n cannot overflow. "F12" gives n = 1, then 12, and
// passes; "F" fails on size, "F05" on its leading zero and "F25" on the range.
bool function_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  int n = 0;
  for (char c : key.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  return key[1] != '0' && n >= 1 && n <= 24;
}

// Adds to ids as it goes, so a caller can carry one set across several lists. Stops at the first
// bad item and reports only that one.
std::expected<void, ShellError> check_items(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& item : items) {
    // Separators and predefined items carry no id and would fail the next test.
    if (item.kind != MenuItem::Kind::Custom) continue;
    if (item.id.empty())
      return std::unexpected(ShellError{ShellError::Kind::InvalidMenu, fmt::format("item \"{}\" has no id", base::lossy_utf8(item.label))});
    if (!ids.insert(item.id).second)
      return std::unexpected(ShellError{ShellError::Kind::InvalidMenu, fmt::format("the id \"{}\" is used twice", base::lossy_utf8(item.id))});
    if (!item.accelerator.empty()) {
      auto parsed = parse_accelerator(item.accelerator);
      if (!parsed)
        return std::unexpected(ShellError{ShellError::Kind::InvalidMenu,
                                          fmt::format("item \"{}\": {}", base::lossy_utf8(item.id), parsed.error())});
    }
  }
  return {};
}

}  // namespace

// Strips modifiers off the front until none matches; what is left must be exactly one key.
// "Shift+Ctrl+z" sets shift, then ctrl, and leaves "z", stored as "Z". Modifier names are
// case-sensitive, so "ctrl+N" is refused.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string_view rest = text;
  for (;;) {
    // A modifier is taken once and only if something follows it. "Ctrl+Ctrl+N" leaves "Ctrl+N",
    // which is no key and fails, while "Ctrl++" leaves "+" and is accepted.
    if (rest.starts_with("Ctrl+") && !a.ctrl && rest.size() > 5) {
      a.ctrl = true;
      rest.remove_prefix(5);
    } else if (rest.starts_with("Shift+") && !a.shift && rest.size() > 6) {
      a.shift = true;
      rest.remove_prefix(6);
    } else if (rest.starts_with("Alt+") && !a.alt && rest.size() > 4) {
      a.alt = true;
      rest.remove_prefix(4);
    } else {
      break;
    }
  }
  // The casts matter: the character functions are undefined for a negative char. A space is
  // refused because isgraph excludes it, and a non-ASCII UTF-8 letter because it takes more than
  // one byte.
  if (rest.size() == 1 && std::isgraph(static_cast<unsigned char>(rest[0]))) {
    a.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
    return a;
  }
  if (function_key(rest)) {
    a.key = std::string(rest);
    return a;
  }
  return std::unexpected(fmt::format("invalid accelerator \"{}\"", base::lossy_utf8(text)));
}

MenuItem MenuItem::custom(std::string id, std::string label, std::string accelerator) {
  MenuItem item;
  item.kind = Kind::Custom;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

// The id stays empty, which check_items accepts because it skips this kind.
MenuItem MenuItem::standard(PredefinedItem predefined) {
  MenuItem item;
  item.kind = Kind::Predefined;
  item.predefined = predefined;
  item.label = std::string(standard_label(predefined));
  item.accelerator = std::string(standard_accelerator(predefined));
  return item;
}

// A default-constructed item already has the Separator kind.
MenuItem MenuItem::separator() { return MenuItem{}; }

std::string_view standard_label(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::About: return "About";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
  }
  // Reached only for a value outside the enumeration. Without a default case, compilers can warn
  // when a new item is not handled.
  return {};
}

std::string_view standard_accelerator(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::About: return "";
    case PredefinedItem::Quit: return "Ctrl+Q";
    case PredefinedItem::CloseWindow: return "Ctrl+W";
    case PredefinedItem::Undo: return "Ctrl+Z";
    case PredefinedItem::Redo: return "Ctrl+Shift+Z";
    case PredefinedItem::Cut: return "Ctrl+X";
    case PredefinedItem::Copy: return "Ctrl+C";
    case PredefinedItem::Paste: return "Ctrl+V";
    case PredefinedItem::SelectAll: return "Ctrl+A";
  }
  return {};
}

// The command can differ from the label: SelectAll is shown as "Select All" but runs "SelectAll".
std::optional<std::string_view> editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "SelectAll";
    default: return std::nullopt;
  }
}

std::expected<void, ShellError> validate_menu_items(const std::vector<MenuItem>& items) {
  std::set<std::string> ids;
  return check_items(items, ids);
}

// One set spans the submenus, so the same id in two of them is an error.
std::expected<void, ShellError> validate_menu(const Menu& menu) {
  std::set<std::string> ids;
  for (const auto& submenu : menu.submenus) {
    auto checked = check_items(submenu.items, ids);
    if (!checked) return checked;
  }
  return {};
}

}  // namespace tervanholt::shell
