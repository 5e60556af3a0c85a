/*
 * Builds the text of a ShellError from its kind; a window creation failure passes its detail on
 * without a prefix.
 */
#include "shell/shell_error.h"

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::shell {

std::string ShellError::message() const {
  switch (kind) {
    case Kind::InvalidMenu: return fmt::format("invalid menu: {}", detail);
    case Kind::WindowExists: return fmt::format("a window with label `{}` already exists", base::lossy_utf8(detail));
    case Kind::WindowCreation: return detail;
    case Kind::Tray: return fmt::format("tray icon: {}", detail);
  }
  // Reached only if kind holds no listed enumerator.
  return detail;
}

}  // namespace tervanholt::shell
