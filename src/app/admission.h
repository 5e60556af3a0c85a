#pragma once
// Admission of a shell or plugin command before anything of it runs: the
// command must be in the allow-list, the calling window must match one of its
// window patterns, and the two openers' targets must lie in their scopes.
#include <expected>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/allow_list.h"
#include "base/json.h"

namespace tervanholt::app {

struct AdmissionError {
  enum class Kind {
    NotAllowed,     // not in the allow-list (or not a well-formed plugin name)
    WindowRefused,  // detail: the calling window's label
    OutOfScope,     // detail: which target did not match
  };
  Kind kind;
  std::string command;
  std::string detail;

  std::string message() const;
};

// The longest text the shell's open pattern is tried on. The regex engine
// recurses a few frames per character: 8,192 characters overflowed an 8 MiB
// stack in an instrumented build and about 50,000 in an optimised one, so the
// limit keeps a wide margin on any thread. No link the page opens is longer.
inline constexpr std::size_t MAX_SHELL_OPEN_TARGET = 2048;

class Admission {
 public:
  // `shell_open_pattern` is the regular expression the shell's open accepts.
  Admission(AllowList allow_list, std::vector<std::string> opener_scope, const std::string& shell_open_pattern);

  // Admits `command` ("plugin:{area}|{command}") called from `window` with `args`.
  std::expected<void, AdmissionError> admit(std::string_view command, std::string_view window,
                                            const base::Json& args) const;

  const AllowList& allow_list() const { return allow_list_; }
  bool url_in_opener_scope(std::string_view url) const;
  bool matches_shell_open(const std::string& target) const;

 private:
  AllowList allow_list_;
  std::vector<std::string> opener_scope_;
  std::regex shell_open_;
};

}  // namespace tervanholt::app
