#pragma once
// URLs of the program's own scheme reaching the front end: from the command
// line, from a later start of the program and from the sign-in window. Each
// arrives as the event "deep-link-received" with the whole URL as text, sent
// to the window "main" alone: the sign-in window must never see it, as the
// sign-in redirect carries the sign-in code.
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"

namespace tervanholt::app {

inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link-received";
inline constexpr std::string_view DEEP_LINK_WINDOW = "main";

// The deep-link handler: `payload` is JSON text, a list of URLs. Each URL in
// order is logged by scheme and host only and sent in the form URL parsing
// gives it. A payload that is not such a list sends nothing and logs nothing.
// The main window is not shown.
void on_deep_link_urls(shell::AppHandle& app, std::string_view payload);

// The arguments (the program path excluded) that are URLs of `scheme`, in
// order, as URL parsing gives them.
std::vector<std::string> launch_deep_links(const std::vector<std::string>& args, std::string_view scheme);

// The deep-link handler's payload for these URLs.
std::string deep_link_payload(const std::vector<std::string>& urls);

}  // namespace tervanholt::app
