#pragma once
// Opens the desktop front's module (shell/desktop/front_module.h) and calls
// into it. Only a program that shows a window opens it.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"
#include "shell/desktop/front_module.h"

namespace tervanholt::shell {

struct DesktopModuleError {
  enum class Kind {
    Open,       // missing or unreadable, or dlopen failed: not a library, a dependency or symbol missing
    Untrusted,  // someone but root and the program's owner could have put it there or changed it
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

// The owner of the running executable; the effective user when it cannot be told.
uid_t executable_owner();

// Loading a module runs its code at once, before any check of what it is. So
// only a module that nobody but root and the executable's owner (`owner`)
// could have put there or changed is loaded: a regular file owned by one of
// them that neither its group nor others may write to, in a folder owned by
// one of them that neither its group nor others may write to. Given the
// folder's and the file's status, the reason to refuse, or nothing.
std::optional<std::string> module_refusal(const struct stat& folder, const struct stat& file, uid_t owner);

// The module's file opened for loading (read-only, its folder and name not
// followed past the open), when module_refusal has nothing against it; else
// Untrusted with the reason, or Open with the system's text.
std::expected<base::UniqueFd, DesktopModuleError> open_module_file(const std::filesystem::path& file, uid_t owner);

class DesktopModule {
 public:
  // Checks who could have put the file there (open_module_file, with the
  // executable's owner), loads it and checks that it belongs to this build.
  // A loaded library stays for the life of the process, whatever comes of it
  // (GTK cannot be unloaded).
  static std::expected<DesktopModule, DesktopModuleError> open(const std::filesystem::path& file);

  // The front's own entry points (shell/desktop/desktop_front.h).
  bool open_display() const;
  int run_desktop_front(desktop::DesktopOptions options, IpcHandler handler, desktop::SetupStep setup) const;

 private:
  explicit DesktopModule(const desktop::FrontModule* table) : table_(table) {}
  const desktop::FrontModule* table_;
};

}  // namespace tervanholt::shell
