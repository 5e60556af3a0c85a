/*
 * Chooses the locale identifier for a request and maps it to the one the model serves, or to
 * nothing. The environment is read through the lookup passed in, so the choice follows whatever
 * the caller supplies.
 */
#include "bridges/speech_transcribe/speech_locale.h"

#include <cstdlib>

namespace tervanholt::speech_bridge {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string requested_locale(const char* requested, const EnvLookup& env) {
  if (requested && *requested) return requested;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) continue;
    const auto cut = value->find_first_of(".@");
    std::string identifier = value->substr(0, cut);
    // A value such as ".UTF-8" has nothing before the cut and is answered whole.
    return identifier.empty() ? *value : identifier;
  }
  return "C";
}

std::optional<std::string> supported_locale(std::string_view identifier) {
  const std::string lower = ascii_lower(identifier);
  // "en_GB" becomes "en_gb" and then "en"; comparing the whole language part keeps "eng" from
  // passing as English.
  const std::string language = lower.substr(0, lower.find_first_of("_-.@"));
  if (language == "en" || language == "c" || language == "posix") return std::string(SUPPORTED_LOCALE);
  return std::nullopt;
}

}  // namespace tervanholt::speech_bridge
