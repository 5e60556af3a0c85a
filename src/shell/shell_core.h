#pragma once
// The shell core without a GUI: main loop, managed state, runtime, windows by
// label, events and progress channels, menus, the tray and the handlers of
// their events. A front (in-process test driver, the JSON-lines front, the
// desktop window) supplies where things are delivered and shown, and reports
// back what the user did.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "shell/app_handle.h"
#include "shell/invocation.h"
#include "shell/window_event.h"

namespace tervanholt::shell {

// Where the core delivers what the front end receives and how it shows
// windows, menus and the tray. Always called on the main thread. The
// defaults suit a front without windows of its own.
class Frontend {
 public:
  virtual ~Frontend() = default;
  virtual void deliver_event(const std::string& event, const Json& payload) = 0;
  // An event for one window only; a front with one channel for all windows
  // delivers it like any other.
  virtual void deliver_event_to(const std::string& label, const std::string& event, const Json& payload) {
    (void)label;
    deliver_event(event, payload);
  }
  virtual void deliver_progress(std::uint64_t channel, const Json& message) = 0;
  // The window has closed (its close was not held); the front takes it down.
  virtual void window_closed(const std::string& label) = 0;
  // Builds the window of a spec; the core has checked that its label is free.
  virtual std::expected<void, ShellError> open_window(const WindowSpec& spec) {
    (void)spec;
    return {};
  }
  virtual void apply_window_op(const std::string& label, WindowOp op) {
    (void)label;
    (void)op;
  }
  virtual std::expected<void, ShellError> show_menu(const Menu& menu) {
    (void)menu;
    return {};
  }
  virtual std::expected<void, ShellError> show_tray(const Tray& tray) {
    (void)tray;
    return {};
  }
};

// How the program was asked to end.
struct ExitRequest {
  int code = 0;
  bool restart = false;
  bool operator==(const ExitRequest&) const = default;
};

class ShellCore : public AppHandle, public std::enable_shared_from_this<ShellCore> {
 public:
  static std::shared_ptr<ShellCore> create(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend,
                                           Paths paths, std::shared_ptr<Runtime> runtime);

  void set_ipc_handler(IpcHandler handler);
  void set_menu_event_handler(MenuEventHandler handler);
  void set_window_event_handler(WindowEventHandler handler);
  // The front's opener; until one is set every opener call fails.
  void set_opener(std::shared_ptr<platform::Opener> opener);
  // The front's way of ending its loop; runs on the main thread once per
  // exit() or restart().
  void set_exit_handler(std::function<void(ExitRequest)> handler);
  // The last end asked for, if any.
  std::optional<ExitRequest> exit_request() const;
  // Opens a window with this label (the "main" window exists from the start).
  void add_window(const std::string& label);
  std::vector<std::string> window_labels() const;

  // Callable from any thread: the invocation is dispatched on the main thread
  // and its one answer is delivered to on_answer on the main thread.
  void invoke(std::string command, base::CheckedJson args, std::string window,
              std::function<void(Answer)> on_answer);

  // For the end of the program, callable from any thread. An invocation runs
  // from its dispatch until its handler answers it, wherever that happens;
  // its answer is on its way to the main loop (posted) before it stops
  // counting. Waits until none runs or the deadline passes; true when none
  // runs.
  bool await_running(base::Clock& clock, base::Clock::MonoTime deadline);
  // From now on every invocation is answered with the shell's ending error
  // instead of being dispatched.
  void refuse_invocations();

  // What a front reports, on the main thread:
  // a close request (the user's, or Window::close); true when the window
  // closed, false when the window-event handler kept it open or there is none;
  bool request_close(const std::string& label);
  // the window went away without a close request;
  void window_destroyed(const std::string& label);
  // what the window now reports of itself;
  void update_window_state(const std::string& label, WindowState state);
  // a navigation of a window opened from a spec: its hook's answer (true when
  // it has none, or for any other window);
  bool allow_navigation(const std::string& label, const std::string& url);
  // a custom item of the menu bar, of the tray's menu, and an event of the
  // tray icon.
  void menu_event(const std::string& id);
  void tray_menu_event(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);

  std::optional<WindowState> window_state(const std::string& label) const;
  std::optional<WindowSpec> window_spec(const std::string& label) const;
  std::optional<Menu> menu() const;
  std::optional<Tray> tray() const;

  // AppHandle
  void emit(std::string_view event, Json payload) override;
  void emit_to(std::string_view label, std::string_view event, Json payload) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::expected<std::shared_ptr<Window>, ShellError> create_window(WindowSpec spec) override;
  std::expected<void, ShellError> set_menu(Menu menu) override;
  std::expected<void, ShellError> set_tray(Tray tray) override;
  const Paths& paths() const override { return paths_; }
  Runtime& runtime() override { return *runtime_; }
  ManagedState& state() override { return state_; }
  base::MainLoop& main_loop() override { return *loop_; }
  ProgressChannel progress_channel(std::uint64_t id) override;
  std::shared_ptr<platform::Opener> opener() override;
  void exit(int code) override;
  void restart() override;

 private:
  struct WindowEntry {
    std::string label;
    WindowState state;
    std::optional<WindowSpec> spec;
  };

  ShellCore(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend, Paths paths,
            std::shared_ptr<Runtime> runtime);
  void request_exit(ExitRequest request);
  // `counted` is set once the invocation runs, and cleared by its answer.
  void dispatch(Invocation& inv, std::atomic<bool>& counted);
  void answered();
  // Runs fn now on the main thread, else posts it there.
  void on_main(std::function<void()> fn);
  void close_window(const std::string& label);
  void window_op(const std::string& label, WindowOp op);
  std::shared_ptr<Window> window_handle(const std::string& label);
  WindowEntry* find_locked(std::string_view label);
  const WindowEntry* find_locked(std::string_view label) const;

  std::shared_ptr<base::MainLoop> loop_;
  std::shared_ptr<Frontend> frontend_;
  Paths paths_;
  std::shared_ptr<Runtime> runtime_;
  ManagedState state_;
  mutable std::mutex mutex_;
  IpcHandler handler_;
  MenuEventHandler menu_handler_;
  WindowEventHandler window_handler_;
  std::vector<WindowEntry> windows_;
  std::optional<Menu> menu_;
  std::optional<Tray> tray_;
  std::shared_ptr<platform::Opener> opener_;
  std::function<void(ExitRequest)> exit_handler_;
  std::optional<ExitRequest> exit_request_;

  std::atomic<bool> refusing_{false};
  std::mutex running_mutex_;
  std::condition_variable_any running_cv_;
  std::size_t running_ = 0;
};

}  // namespace tervanholt::shell
