// Which locale a transcription runs in.
#include <gtest/gtest.h>

#include <map>

#include "bridges/speech_transcribe/speech_locale.h"

namespace {

using tervanholt::speech_bridge::EnvLookup;
using tervanholt::speech_bridge::requested_locale;
using tervanholt::speech_bridge::supported_locale;

// A name missing from the map is unset, which differs from a name present with an empty value. The
// lookup owns the map, so it may outlive the caller's copy, and std::less<> lets find() take the
// string_view directly.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SpeechLocale, RequestedIdentifierElseTheEnvironmentInItsOrder) {
  const struct {
    const char* requested;
    std::map<std::string, std::string, std::less<>> env;
    std::string identifier;
  } cases[] = {
      {"de-DE", {{"LC_ALL", "en_US.UTF-8"}}, "de-DE"},
      {"", {{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "fr_FR"},
      {nullptr, {{"LC_MESSAGES", "pt_BR.UTF-8@latin"}, {"LANG", "en_US.UTF-8"}}, "pt_BR"},
      {nullptr, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "nl_NL"}}, "nl_NL"},
      {nullptr, {{"LC_ALL", "C.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "C"},
      {nullptr, {}, "C"},
  };
  // A requested identifier wins unchanged; otherwise the first non-empty value of LC_ALL,
  // LC_MESSAGES and LANG is cut at its codeset or modifier. "C.UTF-8" counts as set, so LANG is
  // not reached, and with nothing set the result is "C".
  for (const auto& c : cases) EXPECT_EQ(requested_locale(c.requested, env_of(c.env)), c.identifier) << c.identifier;
}

TEST(SpeechLocale, EveryEnglishLocaleIsUsEnglishAndNothingElseIsSupported) {
  for (const char* english : {"en", "en-US", "en_US", "en-GB", "EN_au", "en_IN@euro", "C", "POSIX", "c.utf8"})
    EXPECT_EQ(supported_locale(english), std::optional<std::string>("en-US")) << english;
  // "eng", "english" and "CY" show that the language part must match whole, not by its first
  // letters.
  for (const char* other : {"fr-FR", "de", "eng", "english", "", "zh-Hans-CN", "CY", "\xff"})
    EXPECT_EQ(supported_locale(other), std::nullopt) << other;
}

}  // namespace
