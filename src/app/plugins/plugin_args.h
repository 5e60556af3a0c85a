#pragma once
// Reading a plugin command's arguments: the value, or the shell's
// invalid-arguments text naming the key and the command.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tervanholt::app {

struct PluginCall;

std::expected<std::string, std::string> text_arg(const PluginCall& call, std::string_view key);
// An integer that fits in 32 signed bits; absent or null gives `fallback`.
std::expected<std::int32_t, std::string> i32_arg(const PluginCall& call, std::string_view key, std::int32_t fallback);

}  // namespace tervanholt::app
