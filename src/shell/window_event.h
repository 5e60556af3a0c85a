#pragma once
// Events of windows and menus, as the handlers the program installs see them.
#include <functional>
#include <string>

namespace tervanholt::shell {

class AppHandle;
class Window;

class WindowEvent {
 public:
  enum class Kind { CloseRequested };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Keeps a window open whose close was requested.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

// Called on the main thread for every event of every window, before the shell
// acts on it.
using WindowEventHandler = std::function<void(AppHandle&, Window&, WindowEvent&)>;

// Called on the main thread with the id of the custom menu item chosen.
using MenuEventHandler = std::function<void(AppHandle&, const std::string& id)>;

}  // namespace tervanholt::shell
