#pragma once
// Which locale a transcription runs in. The model speaks US English only, so
// every English locale maps to "en-US"; "C" and "POSIX" count as English.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::speech_bridge {

inline constexpr std::string_view SUPPORTED_LOCALE = "en-US";

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env();

// The requested identifier, or with none (null or empty) the current locale:
// the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, its
// codeset and modifier removed ("fr_FR.UTF-8@euro" is "fr_FR"); with none of
// them "C".
std::string requested_locale(const char* requested, const EnvLookup& env);

// "en-US" for an English identifier ("en", "en_GB", "en-US", "C", "POSIX"),
// otherwise nothing.
std::optional<std::string> supported_locale(std::string_view identifier);

}  // namespace tervanholt::speech_bridge
