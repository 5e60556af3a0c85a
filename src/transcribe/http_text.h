#pragma once
// Texts about HTTP answers and addresses that are safe to show and log: no
// server-chosen wording and no path or query of an address (signed download
// addresses carry their tokens there).
#include <string>
#include <string_view>

namespace tervanholt::transcribe {

// "404 Not Found": the code and its standard reason phrase, or
// "599 <unknown status code>" for a code without one.
std::string status_text(long status);

// "https://host" (with ":port" when given) of an address, without user
// information, path, query or fragment; "<address>" when it cannot be read.
std::string scheme_and_host(std::string_view url);

// The text with every "scheme://..." address in it cut down to its scheme
// and host, and control characters replaced by blanks.
std::string scrub_urls(std::string_view text);

}  // namespace tervanholt::transcribe
