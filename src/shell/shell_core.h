#pragma once
// The shell core without a GUI: main loop, managed state, runtime, windows by
// label, events and progress channels. A front (in-process test driver, the
// JSON-lines front, the desktop window) supplies where things are delivered.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/main_loop.h"
#include "shell/app_handle.h"
#include "shell/invocation.h"

namespace tervanholt::shell {

// Where the core delivers what the front end receives. Always called on the
// main thread.
class Frontend {
 public:
  virtual ~Frontend() = default;
  virtual void deliver_event(const std::string& event, const Json& payload) = 0;
  virtual void deliver_progress(std::uint64_t channel, const Json& message) = 0;
  virtual void window_closed(const std::string& label) = 0;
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

  // AppHandle
  void emit(std::string_view event, Json payload) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  const Paths& paths() const override { return paths_; }
  Runtime& runtime() override { return *runtime_; }
  ManagedState& state() override { return state_; }
  base::MainLoop& main_loop() override { return *loop_; }
  ProgressChannel progress_channel(std::uint64_t id) override;
  std::shared_ptr<platform::Opener> opener() override;
  void exit(int code) override;
  void restart() override;

 private:
  void request_exit(ExitRequest request);
  ShellCore(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend, Paths paths,
            std::shared_ptr<Runtime> runtime);
  void close_window(const std::string& label);
  void dispatch(Invocation& inv);

  std::shared_ptr<base::MainLoop> loop_;
  std::shared_ptr<Frontend> frontend_;
  Paths paths_;
  std::shared_ptr<Runtime> runtime_;
  ManagedState state_;
  mutable std::mutex mutex_;
  IpcHandler handler_;
  std::vector<std::string> windows_;
  std::shared_ptr<platform::Opener> opener_;
  std::function<void(ExitRequest)> exit_handler_;
  std::optional<ExitRequest> exit_request_;
};

}  // namespace tervanholt::shell
