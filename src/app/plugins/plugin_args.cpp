/*
 * Finds plugin arguments by key and checks their type, giving a mismatch back as error text.
 */
#include "app/plugins/plugin_args.h"

#include <limits>

#include "app/plugins/plugin_router.h"
#include "shell/errors.h"

namespace tervanholt::app {

namespace {

// Null covers both a missing key and arguments that are not an object. The pointer refers into
// call.args and must not outlive it.
const base::Json* find(const PluginCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> text_arg(const PluginCall& call, std::string_view key) {
  const base::Json* v = find(call, key);
  if (!v) return std::unexpected(shell::invalid_args_error(call.command, key, shell::missing_key_reason(key)));
  if (!v->is_string())
    return std::unexpected(shell::invalid_args_error(call.command, key, "invalid type, expected a string"));
  return v->get<std::string>();
}

std::expected<std::int32_t, std::string> i32_arg(const PluginCall& call, std::string_view key, std::int32_t fallback) {
  const base::Json* v = find(call, key);
  if (!v || v->is_null()) return fallback;
  if (v->is_number_integer()) {
    // Unsigned values are compared as unsigned: 2147483648 is one above the maximum and is
    // refused. Read as signed first, 18446744073709551615 would turn into -1 and pass.
    const bool fits = v->is_number_unsigned()
                          ? v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                          : v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                v->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (fits) return static_cast<std::int32_t>(v->get<std::int64_t>());
  }
  return std::unexpected(shell::invalid_args_error(call.command, key, "invalid value, expected i32"));
}

}  // namespace tervanholt::app
