#pragma once
// The windows' saved size, position, maximised, full-screen and decorations
// state, kept between runs in a small JSON file keyed by window label.
// Visibility is never kept. Reading never fails a start: a file that is
// missing, damaged, foreign or too large reads as nothing saved, with a
// warning saying why.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/paths.h"
#include "shell/window_spec.h"

namespace tervanholt::shell::desktop {

inline constexpr const char* WINDOW_STATE_FILE = "window-state.json";
// Larger files are not ours; a handful of windows takes a few hundred bytes.
inline constexpr std::size_t MAX_WINDOW_STATE_FILE_BYTES = 64 * 1024;
// X11 keeps sizes and positions in 16 bits.
inline constexpr std::int64_t MAX_WINDOW_SIDE = 32767;
inline constexpr std::int64_t MAX_WINDOW_COORDINATE = 32767;

struct SavedWindowState {
  // The window's size when neither maximised nor full-screen.
  LogicalSize size;
  // Its top-left corner on the screen, when known.
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool operator==(const SavedWindowState&) const = default;
};

using SavedWindowStates = std::map<std::string, SavedWindowState>;

struct WindowStatesRead {
  SavedWindowStates windows;
  // Why the file, or an entry of it, was set aside.
  std::vector<std::string> warnings;
};

struct WindowStateError {
  enum class Kind { Folder, Write };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// $XDG_CONFIG_HOME/com.dunmere.tervanholt/window-state.json
std::filesystem::path window_state_path(const Paths& paths);

// The file's text as this program writes it.
std::string window_states_text(const SavedWindowStates& windows);
// Entries that are not well formed are left out, each with a warning; a text
// that is not this file's form gives nothing and one warning.
WindowStatesRead parse_window_states(std::string_view text);
// A missing file gives nothing and no warning. The file is never followed as
// a symbolic link.
WindowStatesRead read_window_states(const std::filesystem::path& path);
// Replaces the file whole (a temporary file renamed over it), readable by the
// user only; neither the file nor its folder is followed as a symbolic link.
// The folder is made when missing.
std::expected<void, WindowStateError> write_window_states(const std::filesystem::path& path,
                                                          const SavedWindowStates& windows);

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A saved state fitted to the window it is restored to: the size kept within
// the window's limits, the position dropped when the window would not show on
// any of the monitors.
SavedWindowState fit_saved_state(SavedWindowState saved, std::optional<LogicalSize> min_size,
                                 std::optional<LogicalSize> max_size, const std::vector<ScreenRect>& monitors);

}  // namespace tervanholt::shell::desktop
