#pragma once
// What an X display shows and does, read from and sent to the server itself,
// so a test sees and handles the real window (menu bar included) as a user would.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace desktop_test {

struct Screen {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom

  std::size_t distinct_colours() const;
};

std::expected<Screen, std::string> capture_screen(const std::string& display);
bool save_png(const Screen& screen, const std::string& path);

// The mapped top-level windows titled `title` (no window manager runs, so
// the program's windows are the root's children).
std::expected<std::size_t, std::string> count_windows(const std::string& display, const std::string& title);
// Asks those windows to close as a window manager's close button does
// (WM_DELETE_WINDOW); false when there is none.
bool request_close(const std::string& display, const std::string& title);
// The dialogs titled `title` that belong to one of the program's windows.
std::expected<std::size_t, std::string> count_dialogs(const std::string& display, const std::string& title);
// Gives the one such dialog the keyboard focus and types `keys` into it as a
// user at the keyboard does, each an X key name or a combination such as
// "Alt+s"; false when there is not exactly one such dialog or a key has no name.
bool press_in_dialog(const std::string& display, const std::string& title, const std::vector<std::string>& keys);
// The same for the one top-level window titled `title` (modifiers "Control", "Alt").
bool press_in_window(const std::string& display, const std::string& title, const std::vector<std::string>& keys);
// Resizes those windows as a user dragging their border would; false when
// there is none.
bool resize_windows(const std::string& display, const std::string& title, unsigned width, unsigned height);

}  // namespace desktop_test
