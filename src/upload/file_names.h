#pragma once
// Names for files the library creates for the user: a safe single file name
// from any text, the path rules that split a name into stem and extension,
// and the numbered names tried when a name is taken.
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::upload {

// The name used when nothing usable is left of a name.
inline constexpr std::string_view FALLBACK_FILE_NAME = "tervanholt-export";

// A safe file name for one folder entry; never empty, never fails. Control
// characters, invisible format characters (Unicode category Cf: the
// bidirectional overrides and isolates, zero-width joiners, the byte-order
// mark, the soft hyphen, ...) and " * / : < > ? \ | are dropped, white space
// and dots trimmed from both ends, the text cut to 120 characters (keeping a
// short extension) and to at most MAX_SANITIZED_BYTES bytes, and a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) gets a leading "_". Bytes
// that are not UTF-8 count as U+FFFD.
std::string sanitize_file_name(std::string_view name);

// The text without Unicode white space at either end (bytes that are not
// UTF-8 become U+FFFD).
std::string trim_white_space(std::string_view text);

// File names on Linux hold at most 255 bytes; this leaves room for the
// leading "_" of a reserved name and a " (999)" counter.
inline constexpr std::size_t MAX_SANITIZED_BYTES = 245;

// The path rules: the last component of a name (none for "", "/", "." or
// ".."; trailing separators and "." components ignored), split at its last
// dot. A name without a dot, or whose only dot is its first character, is its
// own stem and has no extension; "x." has the extension "".
std::optional<std::string_view> file_name_of(std::string_view path);
std::optional<std::string_view> file_stem(std::string_view path);
std::optional<std::string_view> file_extension(std::string_view path);

// The names tried for a new file: the name itself once, then "{stem} ({n})"
// or "{stem} ({n}).{extension}" for n = 1 .. 999; 1,000 names in all.
class NameCandidates {
 public:
  static constexpr int FIRST_COUNTER = 1;
  static constexpr int END_COUNTER = 1000;

  explicit NameCandidates(std::string_view name);

  // The next name, or none after the last.
  std::optional<std::string> next();

  const std::string& stem() const { return stem_; }
  const std::optional<std::string>& extension() const { return extension_; }

 private:
  std::string stem_;
  std::optional<std::string> extension_;
  std::optional<std::string> first_;
  int counter_ = FIRST_COUNTER;
};

NameCandidates name_candidates(std::string_view name);

}  // namespace tervanholt::upload
