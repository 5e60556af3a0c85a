#pragma once
// Windows as the core keeps them: what a window opened at run time looks
// like, what a window reports of itself, and the operations on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tervanholt::shell {

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A window opened at run time: an external page in a web view of its own,
// which has no channel to the program of any kind (no IPC, no events).
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool centered = true;
  // Empty: the web view's own.
  std::string user_agent;
  // Asked on the main thread before each navigation of the window, redirects
  // included; false cancels the navigation. Empty: everything proceeds.
  std::function<bool(const std::string& url)> on_navigation;
};

// What a window last reported of itself.
struct WindowState {
  bool visible = true;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool operator==(const WindowState&) const = default;
};

enum class WindowOp { Show, Hide, Unminimize, Focus, EnterFullscreen, LeaveFullscreen };

}  // namespace tervanholt::shell
