#pragma once
// JSON helpers shared by every layer. Key order matters on the wire, so the
// whole program uses ordered_json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tervanholt::base {

using Json = nlohmann::ordered_json;

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD. Json::dump throws on
// invalid UTF-8, so every path or foreign text goes through this first.
std::string lossy_utf8(std::string_view bytes);

// A path as lossy UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// A JSON array of integers 0..255, strictly: nlohmann would silently wrap 256 or -1.
std::expected<std::vector<std::uint8_t>, std::string> read_byte_array(const Json& value);

// A parsed document and the JSON pointers of every object key that appeared more
// than once (the parser keeps the last value of such a key, in the first one's
// place).
struct CheckedJson {
  Json value;
  std::vector<std::string> duplicate_keys;
  // The number under the top-level key asked for, as the document wrote it
  // (a number beyond 64 bits reads as a double in `value`); integers that fit
  // 64 bits in their decimal form. Absent when that member is not a number.
  std::optional<std::string> number_text;
};

// Values nested deeper are refused; only the first repeated keys are listed.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
inline constexpr std::size_t MAX_DUPLICATES_KEPT = 16;

// Parses text in time linear in its length; never throws. A NUL byte anywhere
// makes the text invalid. `number_text_of` names a top-level member whose
// number text is kept (see CheckedJson::number_text).
std::expected<CheckedJson, std::string> parse_json_checked(std::string_view text, std::string_view number_text_of = {});

// The duplicate-key pointers that lie inside the value at prefix (a JSON
// pointer such as "/args"), made relative to that value.
std::vector<std::string> duplicates_under(const std::vector<std::string>& duplicate_keys, std::string_view prefix);

// How a reader names a value it did not expect: "integer `3`", "string \"x\"",
// "floating point `1.5`", "map", "sequence", "null".
std::string describe_json_value(const Json& value);

// "invalid type: {described value}, expected {expected}".
std::string json_invalid_type(const Json& value, std::string_view expected);

// Dumps a value; never throws (invalid UTF-8 is replaced).
std::string dump_json(const Json& value);

}  // namespace tervanholt::base
