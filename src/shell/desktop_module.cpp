#include "shell/desktop_module.h"

#include <dlfcn.h>

#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tervanholt::shell {

namespace fs = std::filesystem;

std::string DesktopModuleError::message() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("the desktop front {} could not be loaded: {}", file.string(), detail);
    case Kind::NoEntry:
      return fmt::format("the desktop front {} is not this program's module: it has no {}", file.string(), detail);
    case Kind::Mismatch:
      break;
  }
  return fmt::format("the desktop front {} belongs to another build of the program: {}", file.string(), detail);
}

fs::path desktop_module_file() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc the module is looked for in the current directory, where
  // the loader's message will say it is missing.
  if (ec) exe = fs::path("tervanholt");
  return exe.parent_path() / desktop::FRONT_MODULE_FILE;
}

std::expected<DesktopModule, DesktopModuleError> DesktopModule::open(const fs::path& file) {
  using Kind = DesktopModuleError::Kind;
  const auto fail = [&](Kind kind, std::string detail) {
    return std::unexpected(DesktopModuleError{kind, file, std::move(detail)});
  };
  // A name without a slash would send dlopen searching the library path.
  const fs::path path = file.is_absolute() ? file : fs::absolute(file);
  // RTLD_NOW: a symbol the module needs and this program lacks is reported
  // here, not as a crash once the window runs. RTLD_LOCAL: nothing of GTK's
  // takes part in later lookups of the program's own libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(Kind::Open, why ? why : "unknown error");
  }
  ::dlerror();
  auto entry = reinterpret_cast<desktop::FrontModuleEntry>(::dlsym(handle, desktop::FRONT_MODULE_ENTRY));
  if (!entry) return fail(Kind::NoEntry, desktop::FRONT_MODULE_ENTRY);
  const desktop::FrontModule* table = entry();
  if (!table) return fail(Kind::NoEntry, desktop::FRONT_MODULE_ENTRY);
  const char* build = desktop::front_module_build();
  if (table->abi != desktop::FRONT_MODULE_ABI || !table->build || std::strcmp(table->build, build) != 0) {
    return fail(Kind::Mismatch, fmt::format("interface {} built by {}, where this program has interface {} built by {}",
                                            table->abi, table->build ? table->build : "(unknown)",
                                            desktop::FRONT_MODULE_ABI, build));
  }
  if (!table->open_display || !table->run) return fail(Kind::Mismatch, "its table has empty entries");
  return DesktopModule(table);
}

bool DesktopModule::open_display() const { return table_->open_display(); }

int DesktopModule::run_desktop_front(desktop::DesktopOptions options, IpcHandler handler,
                                     desktop::SetupStep setup) const {
  return table_->run(&options, &handler, &setup);
}

}  // namespace tervanholt::shell
