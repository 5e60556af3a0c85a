/*
 * Checks the gate that decides whether a command sent by a window may run. The gate is put
 * together from the allow list, the opener's URL scope and the shell's open pattern, and is asked
 * with a command name, a window label and JSON arguments. The answer is either admission or a
 * refusal of one of three kinds: command not allowed, window refused, or argument out of scope.
 * The remaining tests pin the refusal texts, the length limit for shell targets and the glob
 * matcher.
 */
#include <gtest/gtest.h>

#include "app/admission.h"
#include "app/context.h"
#include "app/glob.h"

using namespace tervanholt::app;
using tervanholt::base::Json;

namespace {

// Uses the program's real lists instead of made-up ones, so a change to a list or a pattern shows
// up in the cases below.
Admission program_admission() {
  return Admission(resolve_allow_list(), opener_url_scope(), std::string(SHELL_OPEN_PATTERN));
}

// One request and its expected answer; `window` is the label of the window that sends it.
struct Case {
  const char* command;
  const char* window;
  Json args;
  std::optional<AdmissionError::Kind> refused;  // none: admitted
};

}  // namespace

TEST(Admission, Table) {
  using K = AdmissionError::Kind;
  // Must match to its last character. The rows below add an `x` and a newline to it, the latter
  // because `$` in some regex dialects also matches just before a final newline.
  const std::string privacy = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  // Labels and names are compared whole, so `main2`, an empty label and a trailing blank all fail.
  // The opener's URL is taken as written: an upper-case scheme or a leading blank is out of scope,
  // and so is a missing or non-string `url`. A shell target must fit the pattern as a whole, so a
  // good first line followed by a second one is refused.
  const std::vector<Case> cases = {
      // The window decides: the sign-in window shows other sites' pages.
      {"plugin:event|listen", "main", Json::object(), std::nullopt},
      {"plugin:event|listen", "oauth", Json::object(), K::WindowRefused},
      {"plugin:app|version", "main2", Json::object(), K::WindowRefused},
      {"plugin:app|version", "", Json::object(), K::WindowRefused},
      {"plugin:process|restart", "oauth", Json::object(), K::WindowRefused},
      // Window state is the shell's own business.
      {"plugin:window-state|save_window_state", "main", Json::object(), K::NotAllowed},
      {"plugin:window-state|restore_state", "main", Json::object(), K::NotAllowed},
      {"plugin:window-state|filename", "main", Json::object(), K::NotAllowed},
      // The vault: two commands beyond its default set, but not removing a secret.
      {"plugin:vault|destroy", "main", Json::object(), std::nullopt},
      {"plugin:vault|remove_store_record", "main", Json::object(), std::nullopt},
      {"plugin:vault|save", "main", Json::object(), std::nullopt},
      {"plugin:vault|remove_secret", "main", Json::object(), K::NotAllowed},
      // Names are matched exactly.
      {"plugin:EVENT|listen", "main", Json::object(), K::NotAllowed},
      {"plugin:event|listen ", "main", Json::object(), K::NotAllowed},
      {"plugin:event", "main", Json::object(), K::NotAllowed},
      {"plugin:|listen", "main", Json::object(), K::NotAllowed},
      {"plugin:event|", "main", Json::object(), K::NotAllowed},
      {"event|listen", "main", Json::object(), K::NotAllowed},
      {"plugin:opener|open_path", "main", {{"path", "/tmp"}}, K::NotAllowed},
      // The opener's URL scope.
      {"plugin:opener|open_url", "main", {{"url", "mailto:someone@example.com"}}, std::nullopt},
      {"plugin:opener|open_url", "main", {{"url", "tel:+4412345"}}, std::nullopt},
      {"plugin:opener|open_url", "main", {{"url", "http://example.com/a?b=c"}}, std::nullopt},
      {"plugin:opener|open_url", "main", {{"url", "https://example.com/"}}, std::nullopt},
      {"plugin:opener|open_url", "main", {{"url", "ftp://example.com/file"}}, K::OutOfScope},
      {"plugin:opener|open_url", "main", {{"url", "file:///etc/passwd"}}, K::OutOfScope},
      {"plugin:opener|open_url", "main", {{"url", "javascript:alert(1)"}}, K::OutOfScope},
      {"plugin:opener|open_url", "main", {{"url", "HTTPS://example.com"}}, K::OutOfScope},
      {"plugin:opener|open_url", "main", {{"url", " https://example.com"}}, K::OutOfScope},
      {"plugin:opener|open_url", "main", Json::object(), K::OutOfScope},
      {"plugin:opener|open_url", "main", {{"url", 5}}, K::OutOfScope},
      {"plugin:opener|open_url", "oauth", {{"url", "https://example.com/"}}, K::WindowRefused},
      // The shell's open pattern, exactly as spelled.
      {"plugin:shell|open", "main", {{"path", privacy}}, std::nullopt},
      {"plugin:shell|open", "main", {{"path", privacy + "x"}}, K::OutOfScope},
      {"plugin:shell|open", "main", {{"path", privacy + "\n"}}, K::OutOfScope},
      {"plugin:shell|open", "main", {{"path", "ms-settings:privacy-microphone"}}, std::nullopt},
      {"plugin:shell|open", "main", {{"path", "ms-settings:privacy-microphone/"}}, K::OutOfScope},
      {"plugin:shell|open", "main", {{"path", "https://example.com/x"}}, std::nullopt},
      {"plugin:shell|open", "main", {{"path", "mailto:a@b"}}, std::nullopt},
      {"plugin:shell|open", "main", {{"path", "https://"}}, K::OutOfScope},
      {"plugin:shell|open", "main", {{"path", "ftp://example.com"}}, K::OutOfScope},
      {"plugin:shell|open", "main", {{"path", "/etc/passwd"}}, K::OutOfScope},
      {"plugin:shell|open", "main", {{"path", "https://a.example\njavascript:x"}}, K::OutOfScope},
  };
  const auto admission = program_admission();
  for (const auto& c : cases) {
    const auto result = admission.admit(c.command, c.window, c.args);
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.command) + " from " + c.window + " " + c.args.dump());
    if (!c.refused) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // Fatal, because the next line reads the error, which exists only after a refusal.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.refused) << result.error().message();
    }
  }
}

// One text for each kind of refusal. The window appears only where the command is granted to some
// other window; a command nobody may use is reported without it.
TEST(Admission, RefusalTextsNameTheCommandAndTheWindow) {
  const auto admission = program_admission();
  EXPECT_EQ(admission.admit("plugin:vault|remove_secret", "main", Json::object()).error().message(),
            "command plugin:vault|remove_secret not allowed");
  EXPECT_EQ(admission.admit("plugin:event|emit", "oauth", Json::object()).error().message(),
            "command plugin:event|emit not allowed for window oauth");
  EXPECT_EQ(admission.admit("plugin:opener|open_url", "main", {{"url", "file:///"}}).error().message(),
            "command plugin:opener|open_url not allowed: the URL is not in the opener's scope");
}

TEST(Admission, AVeryLongTargetIsRefusedWithoutRunningThePattern) {
  const auto admission = program_admission();
  const std::string near_limit = "https://a" + std::string(MAX_SHELL_OPEN_TARGET - 9, 'b');
  EXPECT_TRUE(admission.admit("plugin:shell|open", "main", {{"path", near_limit}}).has_value());
  EXPECT_FALSE(admission.admit("plugin:shell|open", "main", {{"path", near_limit + "c"}}).has_value());
  // 1 << 20 is 1,048,576 characters, a size at which a backtracking regex could take very long or
  // exhaust the stack.
  EXPECT_FALSE(admission.admit("plugin:shell|open", "main", {{"path", std::string(1 << 20, 'a')}}).has_value());
}

TEST(Glob, StarMatchesAnyRunIncludingSlashesAndNothingElseIsSpecial) {
  struct G {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text, so `main` does not match `mainx`. In `a*b*c` against
  // `aXbYbZc` the first star can take `X` and the second `YbZ`, running past a further `b`;
  // without the final `c` there is no match. A star may also take nothing, and `?` stands only for
  // itself.
  for (const G& g : std::vector<G>{{"https://*", "https://a/b?c#d", true},
                                   {"https://*", "https://", true},
                                   {"https://*", "http://a", false},
                                   {"main", "main", true},
                                   {"main", "mainx", false},
                                   {"main", "", false},
                                   {"a*b*c", "aXbYbZc", true},
                                   {"a*b*c", "aXbYbZ", false},
                                   {"a?c", "abc", false},
                                   {"*", "", true}}) {
    EXPECT_EQ(glob_match(g.pattern, g.text), g.match) << g.pattern << " ~ " << g.text;
  }
}
