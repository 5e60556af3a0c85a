#pragma once
// The sign-in window: an external https page in a window labelled "oauth",
// with no channel to the program. When its page finally navigates to the
// program's own scheme, that URL goes to the "main" window as
// "deep-link-received" and the window closes.
#include <optional>
#include <string>
#include <string_view>

#include "commands/result.h"
#include "shell/app_handle.h"

namespace tervanholt::commands::auth_window {

inline constexpr std::string_view AUTH_WINDOW_LABEL = "oauth";
inline constexpr std::string_view AUTH_WINDOW_TITLE = "Sign in";
inline constexpr std::string_view AUTH_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
    "Safari/605.1.15";

// "open_auth_window": closes an open sign-in window, then opens one on an
// https URL, or on a plain http URL of `loopback_backend` (the loopback
// backend origin this start was pointed at, if any). On the main thread.
Result open_auth_window(App app, std::string url, const std::optional<std::string>& loopback_backend);
// "close_auth_window": closes the sign-in window if there is one; never fails.
Result close_auth_window(App app);

// The sign-in window's navigation hook, on the main thread: true lets the
// navigation proceed. A navigation to the "tervanholt" scheme is cancelled,
// its whole URL is sent to "main" only, and the window is closed.
bool intercept_auth_redirect(shell::AppHandle& app, const std::string& url);

}  // namespace tervanholt::commands::auth_window
