#pragma once
// The application handle as commands and subsystems see it: app-wide events,
// windows by label, the path resolver, the runtime, managed state, the main
// loop, the opener and the program's end. Implemented by the headless shell
// and the desktop shell.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/main_loop.h"
#include "platform/opener.h"
#include "shell/managed_state.h"
#include "shell/paths.h"
#include "shell/runtime.h"

namespace tervanholt::shell {

using base::Json;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Closes the window (posted to the main thread when called elsewhere).
  virtual void close() = 0;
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
  // The window with that label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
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
