#pragma once
// Names for files the library creates for the user: a safe single file name
// from any text, the path rules that split a name into stem and extension,
// and the numbered names tried when a name is taken.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::upload {

// The name used when nothing usable is left of a name.
inline constexpr std::string_view FALLBACK_FILE_NAME = "tervanholt-export";
// The stem of a recording when neither the name asked for nor its own leaves
// anything.
inline constexpr std::string_view FALLBACK_RECORDING_STEM = "Recording";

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

// The first of `stems` that is not empty once cleaned as sanitize_file_name
// cleans a name (control, format and forbidden characters dropped, white
// space and dots trimmed from both ends), cleaned; `fallback` when none is.
std::string clean_stem(std::initializer_list<std::string_view> stems, std::string_view fallback);

// A safe file name of a kind: "{stem}.{extension}" made safe as
// sanitize_file_name does, with the stem chosen as clean_stem chooses it and
// cut first, so the extension (cleaned the same way) is always kept whole.
// A stem of nothing but dots, blanks or invisible characters gives way to
// the next: a zero-width space (U+200B) with "ogg" and the last resort
// "Recording" gives "Recording.ogg", never "ogg". An extension with nothing
// left of it gives the stem alone.
std::string name_of_kind(std::initializer_list<std::string_view> stems, std::string_view fallback,
                         std::string_view extension);

// An object path for the storage bucket, cleaned as names of files are:
// each folder before the last "/" cleaned as clean_stem cleans a stem (one
// with nothing left stays empty, which the upload refuses), and the object's
// own name made with name_of_kind from its stem, then `file_stem`, then
// FALLBACK_RECORDING_STEM, keeping its own extension or, without one,
// `file_extension`.
std::string clean_object_path(std::string_view object_path, std::string_view file_stem,
                              std::string_view file_extension);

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
