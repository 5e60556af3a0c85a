#pragma once
// The shell's and plugins' commands, "plugin:{area}|{command}": each call is
// admitted first (allow-list, calling window, opener scopes) and only then
// handed to the handler registered for it. An admitted command without a
// handler answers that it is not supported on this platform; a refused one
// runs nothing.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/context.h"
#include "app/dispatcher.h"
#include "commands/result.h"
#include "shell/invocation.h"

namespace tervanholt::app {

// One admitted call as a handler sees it.
struct PluginCall {
  std::string command;  // the whole name, "plugin:{area}|{command}"
  base::Json args;      // the arguments object as the front end sent it
  std::string window;   // the calling window's label
  std::shared_ptr<shell::AppHandle> app;
};

// Returns the answer: a JSON value, or the error text the front end receives.
// A Sync handler runs on the main thread before the router returns; a Task
// handler runs on the shell's runtime. Nothing it throws crosses the router.
using PluginHandler = std::function<commands::Result(PluginCall&)>;

class PluginRouter {
 public:
  explicit PluginRouter(std::shared_ptr<const AppContext> context);

  // Registers the handler of one command of one area (replacing an earlier
  // one). Other modules add the handlers of their own area through this.
  void add(std::string_view area, std::string_view command, RunMode mode, PluginHandler handler);

  // For the shell's IPC handler, on the main thread: false for a name that
  // does not start with "plugin:"; otherwise the call is answered (now or from
  // its task) and true is returned.
  bool handle(shell::Invocation& inv) const;

  const AppContext& context() const { return *context_; }

 private:
  struct Entry {
    RunMode mode;
    PluginHandler handler;
  };

  std::shared_ptr<const AppContext> context_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> handlers_;
};

// "plugin:{area}|{command} is not supported on this platform"
std::string not_supported_error(std::string_view command);

// The shell's IPC handler: "plugin:" names go to the router, every other name
// to the dispatcher.
shell::IpcHandler ipc_handler(std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<const PluginRouter> router);

}  // namespace tervanholt::app
