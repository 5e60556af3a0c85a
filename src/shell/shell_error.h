#pragma once
// Why the shell could not do what was asked of it: build a window, show a
// menu or a tray icon.
#include <string>

namespace tervanholt::shell {

struct ShellError {
  enum class Kind {
    InvalidMenu,     // detail: which item and why
    WindowExists,    // detail: the label
    WindowCreation,  // detail: the front's own error text
    Tray,            // detail: the front's own error text
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

}  // namespace tervanholt::shell
