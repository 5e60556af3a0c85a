#pragma once
// The application handle as commands and subsystems see it: app-wide events,
// windows by label, the path resolver, the runtime, managed state, the main
// loop, the opener, menus, the tray and the program's end. Implemented by the
// shell core, which every front (headless, JSON lines, desktop) shares.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/main_loop.h"
#include "platform/opener.h"
#include "shell/managed_state.h"
#include "shell/paths.h"
#include "shell/runtime.h"
#include "shell/shell_error.h"
#include "shell/tray.h"
#include "shell/window_spec.h"

namespace tervanholt::shell {

using base::Json;

// A window by its label. Every operation is callable from any thread: on the
// main thread it happens at once, elsewhere it is posted there. Operations on
// a window that is gone do nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Asks the window to close, as the user does: the window-event handler may
  // keep it open.
  virtual void close() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  // What the window last reported; nullopt once it is gone.
  virtual std::optional<WindowState> state() const = 0;
};

// Messages on one call's progress channel reach the caller in the order sent.
class ProgressChannel {
 public:
  using Send = std::function<void(std::uint64_t id, Json message)>;
  ProgressChannel(std::uint64_t id, Send send) : id_(id), send_(std::move(send)) {}
  std::uint64_t id() const { return id_; }
  void send(Json message) const { send_(id_, std::move(message)); }

 private:
  std::uint64_t id_;
  Send send_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every window. Callable from any thread.
  virtual void emit(std::string_view event, Json payload) = 0;
  // Sends an event to the window with this label only (nothing when there is
  // none). Callable from any thread.
  virtual void emit_to(std::string_view label, std::string_view event, Json payload) = 0;
  // The window with that label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Opens a window showing an external page (see WindowSpec). On the main
  // thread only.
  virtual std::expected<std::shared_ptr<Window>, ShellError> create_window(WindowSpec spec) = 0;
  // Shows the application's menu bar, replacing an earlier one. On the main
  // thread only.
  virtual std::expected<void, ShellError> set_menu(Menu menu) = 0;
  // Shows the tray icon; it stays for the life of the process. On the main
  // thread only.
  virtual std::expected<void, ShellError> set_tray(Tray tray) = 0;
  virtual const Paths& paths() const = 0;
  virtual Runtime& runtime() = 0;
  virtual ManagedState& state() = 0;
  virtual base::MainLoop& main_loop() = 0;
  // The progress channel the front end created under this id.
  virtual ProgressChannel progress_channel(std::uint64_t id) = 0;
  // Opens URLs and files on the desktop. Callable from any thread.
  virtual std::shared_ptr<platform::Opener> opener() = 0;
  // Ends the program normally with this exit code; restart() ends it and
  // starts it again. Callable from any thread: the end is posted to the main
  // loop, after work already posted there.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace tervanholt::shell
