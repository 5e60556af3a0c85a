// Opening URLs and showing files through the shell's opener. Admission has
// already checked the URL against the opener's scope or the shell's open
// pattern. Launching may take a moment, so each call runs as a task.
#include <filesystem>

#include <fmt/format.h>

#include "app/plugins/builtin_plugins.h"
#include "app/plugins/plugin_args.h"

namespace tervanholt::app {

namespace {

commands::Result answer(const platform::OpenerResult& result, const char* what) {
  if (!result) return std::unexpected(fmt::format("{}: {}", what, result.error().message()));
  return base::Json(nullptr);
}

}  // namespace

void register_opener_plugins(PluginRouter& router) {
  router.add(AREA_OPENER, "open_url", RunMode::Task, [](PluginCall& call) -> commands::Result {
    auto url = text_arg(call, "url");
    if (!url) return std::unexpected(url.error());
    return answer(call.app->opener()->open_url(*url), "Could not open the URL");
  });
  router.add(AREA_OPENER, "reveal_item_in_dir", RunMode::Task, [](PluginCall& call) -> commands::Result {
    auto path = text_arg(call, "path");
    if (!path) return std::unexpected(path.error());
    return answer(call.app->opener()->reveal(std::filesystem::path(*path)), "Could not show the item");
  });
  router.add(AREA_SHELL, "open", RunMode::Task, [](PluginCall& call) -> commands::Result {
    auto target = text_arg(call, "path");
    if (!target) return std::unexpected(target.error());
    return answer(call.app->opener()->open_url(*target), "Could not open the link");
  });
}

}  // namespace tervanholt::app
