#pragma once
// The tray icon as data: icon, tooltip, its small menu and the handlers of
// its menu and of pointer events on the icon. A front shows it where the
// desktop has a tray; where it has none the program goes on without one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/menu.h"

namespace tervanholt::shell {

class AppHandle;

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct Tray {
  std::optional<Icon> icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  // Both called on the main thread.
  std::function<void(AppHandle&, const std::string& id)> on_menu_event;
  std::function<void(AppHandle&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace tervanholt::shell
