#pragma once
// The headless shell that tests drive in-process: its main loop runs on a
// thread of its own; invoke a command by name with JSON and await the single
// answer; collect events, progress messages, closed windows, opener calls
// (nothing is launched) and requests to end the program (it keeps running);
// act as the user would on a desktop: ask a window to close, choose a menu or
// tray item, navigate a window.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "platform/recording_opener.h"
#include "shell/shell_core.h"

namespace tervanholt::shell {

class HeadlessShell {
 public:
  struct Event {
    std::string name;
    Json payload;
    std::string target;  // the one window it was sent to; empty: every window
  };

  explicit HeadlessShell(IpcHandler handler, Paths paths = Paths::from_process_env(),
                         std::shared_ptr<Runtime> runtime = std::make_shared<ThreadRuntime>());
  ~HeadlessShell();
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  std::future<Answer> invoke(const std::string& command, Json args = Json::object(),
                             const std::string& window = "main");
  // Arguments as JSON text, parsed as the real front parses them.
  std::future<Answer> invoke_text(const std::string& command, const std::string& args_text,
                                  const std::string& window = "main");
  // invoke and wait (at most `timeout`); nullopt on time-out.
  std::optional<Answer> call(const std::string& command, Json args = Json::object(),
                             const std::string& window = "main",
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs fn on the main thread and waits for it.
  void run_on_main(std::function<void()> fn);

  // As the user would, each on the main thread; they return once it ran.
  // A close request: true when the window closed.
  bool request_close(const std::string& label);
  void choose_menu_item(const std::string& id);
  void choose_tray_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);
  // A navigation of a window: whether it may proceed; nullopt when there is
  // no such window.
  std::optional<bool> navigate(const std::string& label, const std::string& url);

  std::vector<Event> events() const;
  std::optional<Event> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  std::vector<Json> progress(std::uint64_t channel) const;
  std::vector<std::string> closed_windows() const;
  std::vector<ExitRequest> exit_requests() const;
  platform::RecordingOpener& opener() { return *opener_; }

  const std::shared_ptr<ShellCore>& core() const { return core_; }
  base::PlainMainLoop& loop() { return *loop_; }

 private:
  class Collector;
  std::shared_ptr<base::PlainMainLoop> loop_;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<platform::RecordingOpener> opener_;
  std::shared_ptr<ShellCore> core_;
  std::thread main_thread_;
};

}  // namespace tervanholt::shell
