/*
 * Turns the bridge's JSON text into a BridgeResult, or into the text of the first fault found.
 * read_bridge_result parses, turns away repeated keys, then walks the tree: read_object hands each
 * key to a lambda, which picks the field and its reader, and read_list does the same for elements.
 * The readers write straight into the struct they are given, so a failed read leaves it half
 * filled; the caller then drops it and passes on just the error.
 */
#include "transcribe/speech_result.h"

#include <algorithm>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::transcribe {
namespace {

using base::Json;
using Status = std::expected<void, std::string>;

// "duplicate field `key`" for the first key the parser saw twice, anywhere in
// the answer; its JSON pointer's last token, unescaped.
std::string repeated_key_error(const std::string& pointer) {
  // For "/segments/0/text" this leaves "text". Without a slash rfind gives npos, and npos + 1
  // wraps to 0, so the whole pointer is kept.
  const std::string_view token = std::string_view(pointer).substr(pointer.rfind('/') + 1);
  std::string key;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      // JSON Pointer writes "/" as "~1" and "~" as "~0": the token "a~1b" becomes "a/b". The ++i
      // swallows the digit so it is not copied as text.
      key += token[++i] == '1' ? '/' : '~';
    } else {
      key += token[i];
    }
  }
  return fmt::format("duplicate field `{}`", key);
}

// Checks that `value` is an object, hands each key to `read` and answers the
// first failure; a required key that is missing fails with "missing field".
Status read_object(const Json& value, std::string_view shape, std::span<const std::string_view> required,
                   const std::function<Status(const std::string& key, const Json& field)>& read) {
  if (!value.is_object()) return std::unexpected(base::json_invalid_type(value, shape));
  for (const auto& [key, field] : value.items()) {
    // Values are read before missing keys are looked for, so {"start": "x"} is reported as a wrong
    // type and not as a missing "end".
    if (auto status = read(key, field); !status) return status;
  }
  for (std::string_view key : required)
    if (!value.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  return {};
}

Status read_number(const Json& value, double& out) {
  if (!value.is_number()) return std::unexpected(base::json_invalid_type(value, "f64"));
  // Integers pass is_number as well, so 3 is read as 3.0.
  out = value.get<double>();
  return {};
}

Status read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(base::json_invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

// null is "absent", as for any optional field.
Status read_optional_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto status = read_text(value, text); !status) return status;
  // Set only after the read succeeded; a value of the wrong type leaves out as it was.
  out = std::move(text);
  return {};
}

template <typename T, typename ReadOne>
Status read_list(const Json& value, std::vector<T>& out, ReadOne read_one) {
  if (!value.is_array()) return std::unexpected(base::json_invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const Json& element : value) {
    // A fresh element each time, so a segment without "words" cannot inherit the list of the one
    // before it.
    T item;
    if (auto status = read_one(element, item); !status) return status;
    out.push_back(std::move(item));
  }
  return {};
}

constexpr std::string_view WORD_KEYS[] = {"start", "end", "text"};
// "words" is not listed, which is what lets a segment omit it and keep its default empty vector.
constexpr std::string_view SEGMENT_KEYS[] = {"start", "end", "text"};

Status read_word(const Json& value, Word& word) {
  return read_object(value, "struct Word", WORD_KEYS,
                     [&word](const std::string& key, const Json& field) -> Status {
                       if (key == "start") return read_number(field, word.start);
                       if (key == "end") return read_number(field, word.end);
                       if (key == "text") return read_text(field, word.text);
                       return {};
                     });
}

Status read_segment(const Json& value, RawSegment& segment) {
  return read_object(value, "struct RawSegment", SEGMENT_KEYS,
                     [&](const std::string& key, const Json& field) -> Status {
                       if (key == "start") return read_number(field, segment.start);
                       if (key == "end") return read_number(field, segment.end);
                       if (key == "text") return read_text(field, segment.text);
                       if (key == "words") return read_list(field, segment.words, read_word);
                       // Success for an unknown key lets the walk go on, so the bridge may add
                       // fields without breaking this reader.
                       return {};
                     });
}

}  // namespace

std::expected<BridgeResult, std::string> read_bridge_result(std::string_view text) {
  auto parsed = base::parse_json_checked(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The parser keeps one value of a repeated key, so any repetition makes
  // the answer unreadable.
  if (!parsed->duplicate_keys.empty()) return std::unexpected(repeated_key_error(parsed->duplicate_keys.front()));
  BridgeResult result;
  // No key is required: "{}" reads as a result with empty locale, no segments and no error, and
  // the caller has to judge what that means. A null "locale" still fails, since read_text accepts
  // strings alone.
  auto status = read_object(parsed->value, "struct BridgeResult", {},
                            [&](const std::string& key, const Json& field) -> Status {
                              if (key == "locale") return read_text(field, result.locale);
                              if (key == "segments") return read_list(field, result.segments, read_segment);
                              if (key == "error") return read_optional_text(field, result.error);
                              if (key == "code") return read_optional_text(field, result.code);
                              return {};
                            });
  if (!status) return std::unexpected(status.error());
  return result;
}

}  // namespace tervanholt::transcribe
