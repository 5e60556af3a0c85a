/*
 * Decides whether a command may run by a chain of checks, each of which can refuse: admit parses
 * the name, looks it up, matches the window, and for two commands also tests the target argument.
 * The first failed check decides the error, and message turns that into text for the caller. The
 * lists and the pattern are set at construction, and admit changes nothing.
 */
#include "app/admission.h"

#include <fmt/format.h>

#include "app/glob.h"
#include "app/plugins/plugin_name.h"
#include "shell/errors.h"

namespace tervanholt::app {

std::string AdmissionError::message() const {
  const std::string name = base::lossy_utf8(command);
  switch (kind) {
    case Kind::NotAllowed: return fmt::format("command {} not allowed", name);
    case Kind::WindowRefused: return shell::caller_not_allowed_error(name, detail);
    case Kind::OutOfScope: return fmt::format("command {} not allowed: {}", name, detail);
  }
  // Reached only if kind holds a value outside the enum.
  return name;
}

// Compiling the pattern throws std::regex_error when it is malformed, so construction can fail.
Admission::Admission(AllowList allow_list, std::vector<std::string> opener_scope, const std::string& shell_open_pattern)
    : allow_list_(std::move(allow_list)),
      opener_scope_(std::move(opener_scope)),
      shell_open_(shell_open_pattern, std::regex::ECMAScript) {}

// One matching pattern is enough, and an empty scope refuses every URL.
bool Admission::url_in_opener_scope(std::string_view url) const {
  for (const auto& pattern : opener_scope_)
    if (glob_match(pattern, url)) return true;
  return false;
}

bool Admission::matches_shell_open(const std::string& target) const {
  // The regex engine recurses once per character: a longer text is refused
  // rather than risking the stack.
  if (target.size() > MAX_SHELL_OPEN_TARGET) return false;
  // The pattern anchors each alternative itself.
  return std::regex_search(target, shell_open_);
}

std::expected<void, AdmissionError> Admission::admit(std::string_view command, std::string_view window,
                                                     const base::Json& args) const {
  auto refuse = [&](AdmissionError::Kind kind, std::string detail) {
    return std::unexpected(AdmissionError{kind, std::string(command), std::move(detail)});
  };
  auto name = parse_plugin_name(command);
  // A malformed name and an unlisted command both leave entry null and get the same answer. Past
  // this check, name is known to hold a value.
  const AllowEntry* entry = name ? allow_list_.find(name->area, name->command) : nullptr;
  if (!entry) return refuse(AdmissionError::Kind::NotAllowed, {});
  bool window_ok = false;
  // An entry without window patterns admits no window.
  for (const auto& pattern : entry->windows) window_ok = window_ok || glob_match(pattern, window);
  if (!window_ok) return refuse(AdmissionError::Kind::WindowRefused, std::string(window));

  // Gives null when args is not an object, the key is missing or its value is not a string; both
  // users treat null as out of scope. The pointer refers into args.
  auto text_arg = [&](const char* key) -> const std::string* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (name->area == AREA_OPENER && name->command == "open_url") {
    const std::string* url = text_arg("url");
    if (!url || !url_in_opener_scope(*url)) return refuse(AdmissionError::Kind::OutOfScope, "the URL is not in the opener's scope");
  }
  if (name->area == AREA_SHELL && name->command == "open") {
    const std::string* target = text_arg("path");
    if (!target || !matches_shell_open(*target)) return refuse(AdmissionError::Kind::OutOfScope, "the path does not match the open scope");
  }
  return {};
}

}  // namespace tervanholt::app
