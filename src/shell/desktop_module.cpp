#include "shell/desktop_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"

namespace tervanholt::shell {

namespace fs = std::filesystem;

std::string DesktopModuleError::message() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("the desktop front {} could not be loaded: {}", file.string(), detail);
    case Kind::Untrusted:
      return fmt::format("the desktop front {} is not loaded: {}", file.string(), detail);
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

uid_t executable_owner() {
  struct stat st {};
  return ::stat("/proc/self/exe", &st) == 0 ? st.st_uid : ::geteuid();
}

std::optional<std::string> module_refusal(const struct stat& folder, const struct stat& file, uid_t owner) {
  const auto trusted = [owner](uid_t uid) { return uid == 0 || uid == owner; };
  if (S_ISLNK(file.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(file.st_mode)) return "it is not a regular file";
  if (!trusted(file.st_uid))
    return fmt::format("it belongs to user {}, who is neither root nor the program's owner", file.st_uid);
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "its group or others may change it";
  if (!S_ISDIR(folder.st_mode)) return "its folder is not a folder";
  if (!trusted(folder.st_uid))
    return fmt::format("its folder belongs to user {}, who is neither root nor the program's owner", folder.st_uid);
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "its folder's group or others may put files in it";
  return std::nullopt;
}

std::expected<base::UniqueFd, DesktopModuleError> open_module_file(const fs::path& file, uid_t owner) {
  using Kind = DesktopModuleError::Kind;
  const auto fail = [&](Kind kind, std::string detail) {
    return std::unexpected(DesktopModuleError{kind, file, std::move(detail)});
  };
  std::error_code ec;
  const fs::path absolute = file.is_absolute() ? file : fs::absolute(file, ec);
  if (ec) return fail(Kind::Open, base::os_error_text(ec));
  base::UniqueFd folder(::open(absolute.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(Kind::Open, base::os_error_text(errno));
  // Not followed, and a FIFO never blocks the open.
  base::UniqueFd fd(
      ::openat(folder.get(), absolute.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(Kind::Untrusted, "it is a symbolic link");
    return fail(Kind::Open, base::os_error_text(errno));
  }
  struct stat folder_st {};
  struct stat file_st {};
  if (::fstat(folder.get(), &folder_st) != 0 || ::fstat(fd.get(), &file_st) != 0)
    return fail(Kind::Open, base::os_error_text(errno));
  if (auto refusal = module_refusal(folder_st, file_st, owner)) return fail(Kind::Untrusted, std::move(*refusal));
  return fd;
}

std::expected<DesktopModule, DesktopModuleError> DesktopModule::open(const fs::path& file) {
  using Kind = DesktopModuleError::Kind;
  const auto fail = [&](Kind kind, std::string detail) {
    return std::unexpected(DesktopModuleError{kind, file, std::move(detail)});
  };
  auto checked = open_module_file(file, executable_owner());
  if (!checked) return std::unexpected(checked.error());
  // The loader opens the file that was checked, through its descriptor, so
  // nothing put under the module's name since is loaded instead.
  const std::string by_fd = fmt::format("/proc/self/fd/{}", checked->get());
  // RTLD_NOW: a symbol the module needs and this program lacks is reported
  // here, not as a crash once the window runs. RTLD_LOCAL: nothing of GTK's
  // takes part in later lookups of the program's own libraries.
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::string text = why ? why : "unknown error";
    for (auto at = text.find(by_fd); at != std::string::npos; at = text.find(by_fd, at + 1))
      text.replace(at, by_fd.size(), file.string());
    return fail(Kind::Open, std::move(text));
  }
  // The loaded library is known by the descriptor's name: it stays open as
  // long as the library stays loaded, for the life of the process.
  checked->release();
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
