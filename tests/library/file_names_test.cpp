#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload/file_names.h"

namespace tervanholt::upload {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(SanitizeFileName, Table) {
  const std::string stem130 = repeat("a", 130);
  const std::string long_tail = repeat("b", 119) + ".abcdefghij";  // 130 characters, tail of 11 bytes
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  ..Weekly sync..  ", "Weekly sync"},
      {"a:b/c?d", "abcd"},
      {"Q3 \"plan\" <draft> *final* |x| \\y", "Q3 plan draft final x y"},
      {"tab\there\x01\x7f", "tabhere"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x89 \xE4\xBC\x9A\xE8\xAD\xB0", "caf\xC3\xA9 \xF0\x9F\x8E\x89 \xE4\xBC\x9A\xE8\xAD\xB0"},
      {"\xC2\x85" "x\xC2\x9F", "x"},                        // C1 controls are dropped
      {"\xE3\x80\x80notes\xC2\xA0", "notes"},               // ideographic and no-break spaces trimmed
      {"a  .  b", "a  .  b"},                               // inner spaces and dots stay
      {"", "tervanholt-export"},
      {"....", "tervanholt-export"},
      {". . .", "tervanholt-export"},
      {"/:*?\"<>|\\", "tervanholt-export"},
      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},
      {"nul .md", "_nul .md"},
      {"lpt9.ogg", "_lpt9.ogg"},
      {"COM0", "COM0"},
      {"console", "console"},
      {"CONX.txt", "CONX.txt"},
      {stem130 + ".ogg", repeat("a", 116) + ".ogg"},
      {long_tail, long_tail.substr(0, 120)},
      {"\xFF" "bad", "\xEF\xBF\xBD" "bad"},                 // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// Invisible format characters cannot make a name read as something else.
TEST(SanitizeFileName, DropsInvisibleFormatCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\u202Eexe.txt", "exe.txt"},                            // right-to-left override
      {"invoice\u202Egpj.exe", "invoicegpj.exe"},
      {"\u2066\u2067\u2068x\u2069", "x"},                       // isolates
      {"\u200Bzero\u200Cwidth\u200Djoin\u200E\u200F", "zerowidthjoin"},
      {"\uFEFFnotes.md", "notes.md"},                          // byte-order mark
      {"co\u00ADn.txt", "_con.txt"},                           // a soft hyphen hides no device name
      {" \u2066 spaced \u2069 ", "spaced"},                     // trimmed once the marks are gone
      {"\u0600\u061C\u06DD\u070F\u0890\u08E2\u180E\u2060\u2064\u206F\uFFF9\uFFFB", "tervanholt-export"},
      {"a\U000110BD\U000110CD\U00013430\U0001343F\U0001BCA0\U0001D173\U0001D17A\U000E0001\U000E0041\U000E007Fb",
       "ab"},
      // Neighbours of the format characters are ordinary text.
      {"\u00AC\u00AE\u05FF\u0606\u2065\uFFFC\U0001D17B\U000E0080",
       "\u00AC\u00AE\u05FF\u0606\u2065\uFFFC\U0001D17B\U000E0080"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, CountsScalarValuesAndStaysWithinTheFileNameLimit) {
  const std::string hiragana = "\xE3\x81\x82";  // one character, three bytes
  // 121 three-byte characters: cut to characters first, then to the byte limit.
  const std::string out = sanitize_file_name(repeat(hiragana, 121));
  EXPECT_EQ(out, repeat(hiragana, MAX_SANITIZED_BYTES / 3));
  // 80 of them (240 bytes) are within both limits.
  EXPECT_EQ(sanitize_file_name(repeat(hiragana, 80)), repeat(hiragana, 80));
  // A short extension survives the byte cut.
  const std::string titled = sanitize_file_name(repeat(hiragana, 110) + ".md");
  EXPECT_LE(titled.size(), MAX_SANITIZED_BYTES);
  EXPECT_TRUE(titled.ends_with(".md"));
  EXPECT_EQ(scalar_count(titled), (MAX_SANITIZED_BYTES - 3) / 3 + 3);
  // Room for "_" and " (999)" inside 255 bytes.
  EXPECT_LE(MAX_SANITIZED_BYTES + 1 + 6, 255u);
}

// A name keeps its kind: its extension stays whole, and a stem with nothing
// visible left gives way to the next one, never to the extension.
TEST(NameOfKind, Table) {
  const std::string hiragana = "\xE3\x81\x82";
  struct Case {
    std::string stem, fallback_stem, extension, out;
  } cases[] = {
      {"Weekly sync", "take", "ogg", "Weekly sync.ogg"},
      {"  Q3: plan/review?  ", "take", "ogg", "Q3 planreview.ogg"},
      {"\u200B\u200E\u2060", "take", "ogg", "take.ogg"},  // format characters only
      {"...", "take", "ogg", "take.ogg"},
      {" . ", "take", "OGG", "take.OGG"},
      {"\u202E", "\u200B", "ogg", "Recording.ogg"},        // neither stem leaves anything
      {"Weekly.", "take", "ogg", "Weekly.ogg"},
      {"con", "take", "ogg", "_con.ogg"},
      {repeat("a", 130), "take", "webm", repeat("a", 115) + ".webm"},
      {repeat(hiragana, 100), "take", "ogg", repeat(hiragana, (MAX_SANITIZED_BYTES - 4) / 3) + ".ogg"},
      {"notes", "take", "\u200B", "notes"},                 // an extension with nothing in it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of_kind({c.stem, c.fallback_stem}, "Recording", c.extension), c.out) << c.stem;
  }
}

// Object paths for the bucket follow the same rules: the folders are
// cleaned, and the object's name keeps its kind.
TEST(CleanObjectPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"3f1c2a9e/m-1.ogg", "3f1c2a9e/m-1.ogg"},
      {"u-1/Weekly: sync?.ogg", "u-1/Weekly sync.ogg"},
      {"u-1/\u200B.ogg", "u-1/take.ogg"},
      {"u-1/....ogg", "u-1/take.ogg"},
      {"u-1/", "u-1/take.ogg"},
      {"u-1/notes", "u-1/notes.ogg"},
      {"u-1/notes.\u200B", "u-1/notes.ogg"},
      {"m-1.ogg", "m-1.ogg"},
      {"\u202Eu-1/a/b.wav", "u-1/a/b.wav"},
      {"./x.ogg", "/x.ogg"},  // a folder with nothing left stays empty: the upload refuses it
  };
  for (const auto& c : cases) EXPECT_EQ(clean_object_path(c.in, "take", "ogg"), c.out) << c.in;
  EXPECT_EQ(clean_object_path("u-1/\u200B.ogg", "\u200B", "ogg"), "u-1/Recording.ogg");
}

TEST(PathRules, StemAndExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> stem, extension;
  } cases[] = {
      {"notes.md", "notes", "md"},
      {"README", "README", std::nullopt},
      {".env", ".env", std::nullopt},
      {"archive.tar.gz", "archive.tar", "gz"},
      {"x.", "x", ""},
      {"dir/a.ogg", "a", "ogg"},
      {"a.ogg/.", "a", "ogg"},
      {"..", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto stem = file_stem(c.name);
    auto ext = file_extension(c.name);
    EXPECT_EQ(stem ? std::optional<std::string>(*stem) : std::nullopt, c.stem) << c.name;
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.extension) << c.name;
  }
}

std::vector<std::string> all_candidates(std::string_view name) {
  std::vector<std::string> out;
  auto candidates = name_candidates(name);
  while (auto c = candidates.next()) out.push_back(*c);
  return out;
}

TEST(NameCandidates, Table) {
  struct Case {
    std::string name, second, third, last;
  } cases[] = {
      {"notes.md", "notes (1).md", "notes (2).md", "notes (999).md"},
      {"README", "README (1)", "README (2)", "README (999)"},
      {".env", ".env (1)", ".env (2)", ".env (999)"},
      {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz", "archive.tar (999).gz"},
      {"x.", "x (1).", "x (2).", "x (999)."},
      {"..", "tervanholt-export (1)", "tervanholt-export (2)", "tervanholt-export (999)"},
  };
  for (const auto& c : cases) {
    auto all = all_candidates(c.name);
    ASSERT_EQ(all.size(), 1000u) << c.name;
    EXPECT_EQ(all[0], c.name);
    EXPECT_EQ(all[1], c.second);
    EXPECT_EQ(all[2], c.third);
    EXPECT_EQ(all[999], c.last);
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\xE2\x80\x83 Weekly sync\t\n"), "Weekly sync");
  EXPECT_EQ(trim_white_space(".dots stay."), ".dots stay.");
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
}

}  // namespace
}  // namespace tervanholt::upload
