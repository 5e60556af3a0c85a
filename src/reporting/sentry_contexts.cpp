/*
 * Reads the os-release text once and builds the two context objects of a report from it and the
 * kernel facts, passing the copied strings through lossy_utf8.
 */
#include "reporting/sentry_contexts.h"

namespace tervanholt::app {

base::Json system_contexts(platform::OsReleaseSource& os_release, const platform::KernelInfo& kernel) {
  base::Json os = base::Json::object();
  os["type"] = "os";
  const auto text = os_release.read();
  // An unread text, a missing key and an empty value all come back as nullopt, so just the name
  // needs a fallback.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto v = platform::os_release_value(*text, key);
    if (!v || v->empty()) return std::nullopt;
    return base::lossy_utf8(*v);
  };
  os["name"] = value("NAME").value_or("Linux");
  if (auto version = value("VERSION_ID")) os["version"] = *version;
  if (auto pretty = value("PRETTY_NAME")) os["raw_description"] = *pretty;
  if (!kernel.release.empty()) os["kernel_version"] = base::lossy_utf8(kernel.release);
  base::Json device = base::Json::object();
  device["type"] = "device";
  if (!kernel.machine.empty()) device["arch"] = base::lossy_utf8(kernel.machine);
  return {{"os", std::move(os)}, {"device", std::move(device)}};
}

}  // namespace tervanholt::app
