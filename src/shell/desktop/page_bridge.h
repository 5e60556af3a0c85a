#pragma once
// The page's side of the desktop IPC: a small script the shell puts into
// every application page under the page's nonce. It gives the page's
// transport window.__TERVANHOLT_NATIVE__.post(text), which hands the request
// to the web view's script message handler and delivers its reply through
// window.__TERVANHOLT_IPC__.receive(). A reply that is raw bytes names a
// one-time URL of the application's own origin; the script fetches it and
// delivers the bytes as an ArrayBuffer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::shell::desktop {

// The script message handler's name (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view IPC_HANDLER_NAME = "tervanholt";
// Where one-time byte answers are fetched from, followed by their token.
inline constexpr std::string_view BYTES_PATH_PREFIX = "/__tervanholt_ipc__/bytes/";

std::string bridge_script();

// The page with the bridge as the first element of its head (or at its start
// when it has none), as <script nonce="...">.
std::vector<std::uint8_t> inject_bridge(std::span<const std::uint8_t> html, std::string_view nonce);

}  // namespace tervanholt::shell::desktop
