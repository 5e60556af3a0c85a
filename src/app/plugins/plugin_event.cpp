// Events between the front end and the shell. Every window receives every
// application event, so listening only hands out an id that unlisten takes
// back; the page's transport delivers each event to its own listeners.
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "app/plugins/builtin_plugins.h"
#include "app/plugins/plugin_args.h"
#include "shell/errors.h"

namespace tervanholt::app {

namespace {

// Letters, digits, '-', '/', ':' and '_': the event names the program uses.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

std::expected<std::string, std::string> event_arg(const PluginCall& call) {
  auto event = text_arg(call, "event");
  if (!event) return event;
  if (!valid_event_name(*event))
    return std::unexpected(shell::invalid_args_error(
        call.command, "event", "event names may only hold letters, digits, '-', '/', ':' and '_'"));
  return event;
}

}  // namespace

void register_event_plugin(PluginRouter& router) {
  auto next_id = std::make_shared<std::atomic<std::uint32_t>>(1);
  router.add(AREA_EVENT, "listen", RunMode::Sync, [next_id](PluginCall& call) -> commands::Result {
    auto event = event_arg(call);
    if (!event) return std::unexpected(event.error());
    return base::Json(next_id->fetch_add(1));
  });
  router.add(AREA_EVENT, "unlisten", RunMode::Sync, [](PluginCall& call) -> commands::Result {
    auto event = event_arg(call);
    if (!event) return std::unexpected(event.error());
    return base::Json(nullptr);
  });
  router.add(AREA_EVENT, "emit", RunMode::Sync, [](PluginCall& call) -> commands::Result {
    auto event = event_arg(call);
    if (!event) return std::unexpected(event.error());
    auto it = call.args.find("payload");
    call.app->emit(*event, it == call.args.end() ? base::Json(nullptr) : *it);
    return base::Json(nullptr);
  });
}

}  // namespace tervanholt::app
