#pragma once
// Opens the desktop front's module (shell/desktop/front_module.h) and calls
// into it. Only a program that shows a window opens it.
#include <expected>
#include <filesystem>
#include <string>

#include "shell/desktop/front_module.h"

namespace tervanholt::shell {

struct DesktopModuleError {
  enum class Kind {
    Open,      // dlopen failed: missing, not a library, a dependency or symbol missing
    NoEntry,   // a library without the entry function
    Mismatch,  // the module of another build
  } kind;
  std::filesystem::path file;
  std::string detail;
  // One line that names the module's file and the reason.
  std::string message() const;
};

// The module's place: beside the running executable (/proc/self/exe).
std::filesystem::path desktop_module_file();

class DesktopModule {
 public:
  // Loads the file and checks that it belongs to this build. The library
  // stays loaded for the life of the process, whatever comes of it (GTK
  // cannot be unloaded).
  static std::expected<DesktopModule, DesktopModuleError> open(const std::filesystem::path& file);

  // The front's own entry points (shell/desktop/desktop_front.h).
  bool open_display() const;
  int run_desktop_front(desktop::DesktopOptions options, IpcHandler handler, desktop::SetupStep setup) const;

 private:
  explicit DesktopModule(const desktop::FrontModule* table) : table_(table) {}
  const desktop::FrontModule* table_;
};

}  // namespace tervanholt::shell
