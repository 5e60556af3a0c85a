#pragma once
// The desktop front as a module of its own, libtervanholt-desktop.so beside
// the executable, which the program opens only when it shows a window: a
// process without one never maps GTK or WebKit. The module exports one C
// function, FRONT_MODULE_ENTRY, that hands out a table of entry points.
//
// C++ types cross the table: the module and the program are built together,
// by one compiler with one set of flags, and the table's `abi` and `build`
// tell a module of another build apart before anything of it runs. The
// module's references to the shell and base layers bind to the program that
// opens it (the program exports them), so there is one shell core, one
// logger registry and one main loop. This header is free of GTK.
#include <cstdint>
#include <functional>
#include <memory>

#include "shell/desktop/desktop_front.h"

namespace tervanholt::shell::desktop {

// Changes whenever the table or a type that crosses it changes.
inline constexpr std::uint32_t FRONT_MODULE_ABI = 1;
// The module's file name, in the executable's folder.
inline constexpr const char* FRONT_MODULE_FILE = "libtervanholt-desktop.so";
// The exported function: `const FrontModule* tervanholt_desktop_front(void)`.
inline constexpr const char* FRONT_MODULE_ENTRY = "tervanholt_desktop_front";

// Runs on the main thread once the main window is shown (run_desktop_front).
using SetupStep = std::function<void(const std::shared_ptr<ShellCore>&)>;

// What the build is made of beyond the sources: the compiler, its sanitizer
// and whether assertions are on. Equal texts in the module and the program.
constexpr const char* front_module_build() {
  return "g++ " __VERSION__
#if defined(__SANITIZE_ADDRESS__)
         " asan"
#endif
#if defined(TERVANHOLT_TSAN)
         " tsan"
#endif
#if defined(NDEBUG)
         " ndebug"
#endif
      ;
}

// The first two members keep their place in every version, so that a module
// of any build can be told apart.
struct FrontModule {
  std::uint32_t abi;  // FRONT_MODULE_ABI of the module's build
  const char* build;  // front_module_build() of the module's build
  // open_display and run_desktop_front (desktop_front.h); run takes its
  // arguments over. Neither lets an exception out.
  bool (*open_display)();
  int (*run)(DesktopOptions* options, IpcHandler* handler, SetupStep* setup);
};

using FrontModuleEntry = const FrontModule* (*)();

}  // namespace tervanholt::shell::desktop
