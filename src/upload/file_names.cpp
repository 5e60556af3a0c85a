/*
 * Makes file names and object paths fit for saving, and takes paths apart. Cleaning decodes bytes
 * into code points, filters and trims them, cuts them to length and encodes them again, so a cut
 * can't split a character. sanitize_file_name does the full job for one name; name_of_kind
 * shortens the stem first so that the extension survives, and clean_object_path applies that to
 * the last part of a path. NameCandidates works on a finished name and supplies numbered variants
 * of it.
 */
#include "upload/file_names.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::upload {
namespace {

// Characters are counted as code points, separately from the limit in bytes.
constexpr std::size_t MAX_CHARS = 120;
constexpr std::size_t MAX_KEPT_TAIL_BYTES = 10;

// Relies on lossy_utf8 returning valid UTF-8: the lead byte alone gives the length, and the
// following bytes are read without a bounds check. The bytes C3 A9 give 3 << 6 | 0x29, which is
// 0xE9.
std::u32string decode(std::string_view bytes) {
  const std::string valid = base::lossy_utf8(bytes);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::size_t encoded_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t encoded_size(const std::u32string& text) {
  std::size_t n = 0;
  for (char32_t c : text) n += encoded_size(c);
  return n;
}

// The inverse of decode, using the same size limits as encoded_size.
std::string encode(const std::u32string& text) {
  std::string out;
  out.reserve(encoded_size(text));
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's general category Cf (format characters, Unicode 15): invisible
// characters that change how the text around them shows, such as the
// bidirectional overrides, which can make "\u202Eexe.txt" read as
// "txt.exe", and the zero-width joiners.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange FORMAT_CHARACTERS[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Finds the first range that ends at or after c, then checks that it has begun, so the table must
// stay sorted and free of overlaps. 0x200C falls in 200B-200F; 0x2010 lands on 202A-202E, which
// starts later, and is not a match.
bool is_format_character(char32_t c) {
  const auto* end = std::end(FORMAT_CHARACTERS);
  const auto* at = std::lower_bound(std::begin(FORMAT_CHARACTERS), end, c,
                                    [](const CodeRange& r, char32_t value) { return r.last < value; });
  return at != end && at->first <= c;
}

// Both path separators are in this set, so a cleaned text is a single path component.
bool is_forbidden(char32_t c) {
  static constexpr std::u32string_view FORBIDDEN = U"\"*/:<>?\\|";
  return FORBIDDEN.find(c) != std::u32string_view::npos;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

template <class Pred>
std::u32string trim(const std::u32string& text, Pred drop) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The first characters of text whose measure (characters or bytes) stays within limit.
template <class Measure>
std::u32string head_within(const std::u32string& text, std::size_t limit, Measure measure) {
  // Stops at the first character that does not fit, even if a smaller one follows. With a limit of
  // 5 bytes, three two-byte characters become two.
  std::size_t used = 0;
  std::size_t n = 0;
  while (n < text.size() && used + measure(text[n]) <= limit) used += measure(text[n++]);
  return text.substr(0, n);
}

// Cuts text to `limit` by `measure`, keeping a short extension whole: the
// tail from the last dot survives when it holds at most 10 bytes.
template <class Measure>
std::u32string cut(const std::u32string& text, std::size_t limit, Measure measure) {
  const auto dot = text.rfind(U'.');
  if (dot != std::u32string::npos) {
    const std::u32string tail = text.substr(dot);
    // The dot counts towards the 10 bytes: ".markdown" has 9 and is kept, while a longer tail is
    // cut like other text.
    if (encoded_size(tail) <= MAX_KEPT_TAIL_BYTES) {
      std::size_t tail_measure = 0;
      for (char32_t c : tail) tail_measure += measure(c);
      // A name of 130 characters ending in ".mp3" keeps its first 116 and the tail, 120 in all.
      // The subtraction is unsigned, so limit must not be below the tail's measure, which is at
      // most 10.
      return head_within(text.substr(0, dot), limit - tail_measure, measure) + tail;
    }
  }
  return head_within(text, limit, measure);
}

bool is_reserved_device_name(const std::u32string& text) {
  const auto dot = text.find(U'.');
  // Windows reserves these names with an extension too, so only the part before the first dot
  // counts: "con .txt" gives "CON".
  const std::u32string base = trim(dot == std::u32string::npos ? text : text.substr(0, dot), is_white_space);
  std::string upper;
  for (char32_t c : base) {
    if (c >= 0x80) return false;
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  static constexpr std::array<std::string_view, 4> NAMES{"CON", "PRN", "AUX", "NUL"};
  if (std::find(NAMES.begin(), NAMES.end(), upper) != NAMES.end()) return true;
  // COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// The text without control, format and forbidden characters, and without
// white space and dots at either end.
std::u32string cleaned(std::string_view text) {
  std::u32string kept;
  for (char32_t c : decode(text)) {
    if (!is_control(c) && !is_format_character(c) && !is_forbidden(c)) kept.push_back(c);
  }
  // Trimming comes after the filter because a dropped character can expose a dot or space:
  // "report.?" is first "report." and then "report".
  return trim(kept, [](char32_t c) { return c == U'.' || is_white_space(c); });
}

// Takes the first stem with something left after cleaning. The fallback is decoded but not
// cleaned, so it has to be a fit name already, or empty where an empty result is wanted.
std::u32string first_clean(std::initializer_list<std::string_view> stems, std::string_view fallback) {
  for (const auto stem : stems) {
    if (auto text = cleaned(stem); !text.empty()) return text;
  }
  return decode(fallback);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::u32string text = cleaned(name);
  if (text.empty()) return std::string(FALLBACK_FILE_NAME);
  if (text.size() > MAX_CHARS) text = cut(text, MAX_CHARS, [](char32_t) { return std::size_t{1}; });
  // 120 characters can take up to 480 bytes, so the byte limit needs a check of its own after the
  // first cut.
  if (encoded_size(text) > MAX_SANITIZED_BYTES) {
    text = cut(text, MAX_SANITIZED_BYTES, [](char32_t c) { return encoded_size(c); });
  }
  // "con.txt" becomes "_con.txt".
  if (is_reserved_device_name(text)) text.insert(text.begin(), U'_');
  return encode(text);
}

std::string trim_white_space(std::string_view text) { return encode(trim(decode(text), is_white_space)); }

std::string clean_stem(std::initializer_list<std::string_view> stems, std::string_view fallback) {
  return encode(first_clean(stems, fallback));
}

std::string name_of_kind(std::initializer_list<std::string_view> stems, std::string_view fallback,
                         std::string_view extension) {
  std::u32string stem = first_clean(stems, fallback);
  // Cleaning strips a leading dot, so "wav" and ".wav" give the same name.
  const std::u32string ext = cleaned(extension);
  if (ext.empty()) return sanitize_file_name(encode(stem));
  // The stem gives way to the extension and its dot, by characters and by
  // bytes, so the cuts of sanitize_file_name find nothing left to cut.
  const std::size_t ext_chars = ext.size() + 1;
  // For "wav" both counts are 4, which leaves the stem 116 characters.
  const std::size_t ext_bytes = encoded_size(ext) + 1;
  // An extension as long as a limit would make the unsigned subtractions below wrap; the stem then
  // stays whole and sanitize_file_name does the cutting.
  if (ext_chars < MAX_CHARS && ext_bytes < MAX_SANITIZED_BYTES) {
    stem = head_within(stem, MAX_CHARS - ext_chars, [](char32_t) { return std::size_t{1}; });
    stem = head_within(stem, MAX_SANITIZED_BYTES - ext_bytes, [](char32_t c) { return encoded_size(c); });
  }
  return sanitize_file_name(encode(stem) + "." + encode(ext));
}

// "a/b/./" gives "b", while "/", "" and "a/.." give none. The view points into path, so it must
// not outlive the text behind it.
std::optional<std::string_view> file_name_of(std::string_view path) {
  // The last component that is neither empty nor ".".
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != ".") return last == ".." ? std::nullopt : std::optional(last);
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // A leading dot is part of the stem: ".env" is all stem, and "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string_view> file_extension(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // Splits at the same dot as file_stem. "a." has an extension that is present but empty, unlike
  // "a", which has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// "u1/m?1/rec.wav" becomes "u1/m1/rec.wav". The parameters file_stem and file_extension hide the
// functions of those names in this body; they are used when the last part has no usable stem or
// extension of its own.
std::string clean_object_path(std::string_view object_path, std::string_view file_stem,
                              std::string_view file_extension) {
  std::string out;
  std::string_view rest = object_path;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    // Folder parts are cleaned but not shortened. One with nothing left, such as "..", becomes
    // empty and keeps its slash, so the number of parts does not change.
    out += clean_stem({rest.substr(0, slash)}, {});
    out += '/';
    rest = rest.substr(slash + 1);
  }
  const auto dot = rest.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? rest.substr(0, dot) : rest;
  const std::string_view extension = has_extension ? rest.substr(dot + 1) : std::string_view{};
  // The path's own extension wins if cleaning leaves something of it; otherwise the caller's is
  // used.
  out += name_of_kind({stem, file_stem}, FALLBACK_RECORDING_STEM,
                      cleaned(extension).empty() ? file_extension : extension);
  return out;
}

// The name is split once here, so the number can go before the extension: "a.wav" leads to names
// like "a (2).wav".
NameCandidates::NameCandidates(std::string_view name)
    : stem_(file_stem(name).value_or(FALLBACK_FILE_NAME)), first_(std::string(name)) {
  if (auto ext = file_extension(name)) extension_ = std::string(*ext);
}

std::optional<std::string> NameCandidates::next() {
  // Hands out the name unchanged on the first call and empties first_, so later calls go on to the
  // counter.
  if (first_) return std::exchange(first_, std::nullopt);
  // END_COUNTER itself is not used as a number. Once it is reached, further calls keep returning
  // none.
  if (counter_ >= END_COUNTER) return std::nullopt;
  const int n = counter_++;
  return extension_ ? fmt::format("{} ({}).{}", stem_, n, *extension_) : fmt::format("{} ({})", stem_, n);
}

NameCandidates name_candidates(std::string_view name) { return NameCandidates(name); }

}  // namespace tervanholt::upload
