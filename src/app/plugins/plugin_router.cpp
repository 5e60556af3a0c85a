/*
 * Takes an invocation through admission, a handler lookup under the mutex and then the handler
 * itself, run inline or as a runtime task. Both ways end in run_and_answer, which turns a result,
 * an error or an exception into one resolver answer. Refusals, unregistered commands and tasks
 * that fail to start are answered in handle itself, so the caller has nothing left to answer once
 * it returns true.
 */
#include "app/plugins/plugin_router.h"

#include <exception>

#include <fmt/format.h>

#include "app/plugins/plugin_name.h"
#include "base/log.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::app::plugins"); }

// Runs the handler and answers; nothing thrown escapes.
void run_and_answer(const PluginHandler& handler, PluginCall& call, shell::Resolver& resolver) {
  // This initial value is what the catch-all branch leaves in place, so an exception of unknown
  // type is still answered.
  commands::Result result = std::unexpected(std::string("internal error"));
  try {
    result = handler(call);
  } catch (const std::exception& e) {
    log().error("command {} failed with an exception: {}", base::lossy_utf8(call.command), e.what());
    result = std::unexpected(std::string("internal error: ") + e.what());
  } catch (...) {
    log().error("command {} failed with an exception", base::lossy_utf8(call.command));
  }
  if (result) resolver.resolve(std::move(*result));
  else resolver.reject(base::Json(base::lossy_utf8(result.error())));
}

}  // namespace

std::string not_supported_error(std::string_view command) {
  return fmt::format("{} is not supported on this platform", base::lossy_utf8(command));
}

PluginRouter::PluginRouter(std::shared_ptr<const AppContext> context) : context_(std::move(context)) {}

void PluginRouter::add(std::string_view area, std::string_view command, RunMode mode, PluginHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::pair{std::string(area), std::string(command)}] = Entry{mode, std::move(handler)};
}

bool PluginRouter::handle(shell::Invocation& inv) const {
  if (!is_plugin_command(inv.command)) return false;
  const auto admitted = context_->admission.admit(inv.command, inv.window, inv.args);
  if (!admitted) {
    log().warn("refused: {}", admitted.error().message());
    inv.resolver.reject(base::Json(admitted.error().message()));
    return true;
  }
  const auto name = parse_plugin_name(inv.command);  // admitted, so well-formed
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(std::pair{name->area, name->command});
    if (it == handlers_.end()) {
      inv.resolver.reject(base::Json(not_supported_error(inv.command)));
      return true;
    }
    // Copied out so the handler runs after the lock is released; a handler calling add would
    // otherwise lock the same mutex twice.
    entry = it->second;
  }
  auto call = std::make_shared<PluginCall>(PluginCall{inv.command, std::move(inv.args), inv.window, inv.app});
  if (entry.mode == RunMode::Sync) {
    run_and_answer(entry.handler, *call, inv.resolver);
    return true;
  }
  // Only a Task needs the handle here, since its runtime starts the task; a Sync handler can
  // receive a null app.
  if (!inv.app) {
    inv.resolver.reject(base::Json("internal error: no application handle"));
    return true;
  }
  // The task may outlive inv, so it shares ownership of the resolver; the reference kept here
  // answers when spawn throws.
  auto resolver = std::make_shared<shell::Resolver>(std::move(inv.resolver));
  try {
    call->app->runtime().spawn(
        [handler = std::move(entry.handler), call, resolver] { run_and_answer(handler, *call, *resolver); });
  } catch (const std::exception& e) {
    log().error("command {} could not start its task: {}", base::lossy_utf8(call->command), e.what());
    // A second answer is avoided in case the resolver was already used before the exception
    // arrived.
    if (!resolver->answered()) resolver->reject(base::Json(std::string("internal error: ") + e.what()));
  }
  return true;
}

shell::IpcHandler ipc_handler(std::shared_ptr<const Dispatcher> dispatcher, std::shared_ptr<const PluginRouter> router) {
  return [dispatcher, router](shell::Invocation& inv) {
    if (is_plugin_command(inv.command)) return router->handle(inv);
    return dispatcher->dispatch_command(inv);
  };
}

}  // namespace tervanholt::app
