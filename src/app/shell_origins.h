#pragma once
// Where the shell serves the front end from: its own URL scheme for the
// embedded assets, the same content under a local HTTPS origin, and the
// local origin of its IPC channel.
#include <string_view>

namespace tervanholt::app {

inline constexpr std::string_view APP_SCHEME = "tervanholt-app";
inline constexpr std::string_view APP_LOCAL_ORIGIN = "https://tervanholt-app.localhost";
inline constexpr std::string_view IPC_LOCAL_ORIGIN = "http://ipc.localhost";

}  // namespace tervanholt::app
