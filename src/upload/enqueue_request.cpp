/*
 * Turns a parsed JSON value into an EnqueueRequest or an error text. read_enqueue_request picks
 * the reader by the value's shape, and both readers store through set_field, where the Field index
 * decides the accepted type and the member to fill. Reading stops at the first problem, so with
 * several mistakes the order of the keys or elements decides which one is reported.
 */
#include "upload/enqueue_request.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace tervanholt::upload {
namespace {

constexpr std::string_view STRUCT_EXPECTED = "struct EnqueueRequest";
constexpr std::string_view LENGTH_EXPECTED = "struct EnqueueRequest with 8 elements";

std::expected<std::string, std::string> read_text(const base::Json& value) {
  if (!value.is_string()) return std::unexpected(base::json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Null is a success holding no value, while a wrong type is an error; the two layers of the return
// type keep them apart.
std::expected<std::optional<std::string>, std::string> read_optional_text(const base::Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

// Field order of the struct; also the order of the array form.
enum Field : std::size_t { MEETING, PROJECT, USER, PATH, NAME, MIME, TOKEN, DISPLAY, FIELD_COUNT };
// Entry i must be the key of Field value i. The array's size is checked by the compiler but its
// order is not, and a swap would put texts into the wrong members.
constexpr std::array<std::string_view, FIELD_COUNT> KEYS = {"meetingId", "projectId", "userId",    "filePath",
                                                            "fileName",  "mimeType",  "authToken", "displayName"};

bool is_optional(std::size_t field) { return field == MIME || field == DISPLAY; }

// Stores one field's value; fails with the reader's type message.
std::expected<void, std::string> set_field(EnqueueRequest& out, std::size_t field, const base::Json& value) {
  if (is_optional(field)) {
    auto text = read_optional_text(value);
    if (!text) return std::unexpected(text.error());
    (field == MIME ? out.mime_type : out.display_name) = std::move(*text);
    return {};
  }
  auto text = read_text(value);
  if (!text) return std::unexpected(text.error());
  // MIME and DISPLAY have returned above. A new required field needs a case here, or its text is
  // dropped without an error.
  switch (field) {
    case MEETING: out.meeting_id = std::move(*text); break;
    case PROJECT: out.project_id = std::move(*text); break;
    case USER: out.user_id = std::move(*text); break;
    case PATH: out.file_path = std::move(*text); break;
    case NAME: out.file_name = std::move(*text); break;
    case TOKEN: out.auth_token = std::move(*text); break;
    default: break;
  }
  return {};
}

std::expected<EnqueueRequest, std::string> read_object(const base::Json& value,
                                                       const std::vector<std::string>& duplicate_keys) {
  EnqueueRequest out;
  std::array<bool, FIELD_COUNT> seen{};
  // Keys in document order, as a streaming reader meets them.
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto known = std::find(KEYS.begin(), KEYS.end(), it.key());
    if (known == KEYS.end()) continue;
    std::size_t field = static_cast<std::size_t>(known - KEYS.begin());
    // The repeats come from the caller's list of pointers, matched as "/meetingId". A repeat
    // inside a nested value has a longer pointer and does not match. The check precedes set_field,
    // so a repeated key is reported even when its value also has the wrong type.
    if (std::find(duplicate_keys.begin(), duplicate_keys.end(), fmt::format("/{}", *known)) != duplicate_keys.end()) {
      return std::unexpected(fmt::format("duplicate field `{}`", *known));
    }
    auto stored = set_field(out, field, it.value());
    if (!stored) return std::unexpected(stored.error());
    seen[field] = true;
  }
  // The two optional fields are left out of this list. With both "userId" and "authToken" absent,
  // the message names "userId", the earlier one.
  for (std::size_t field : {MEETING, PROJECT, USER, PATH, NAME, TOKEN}) {
    if (!seen[field]) return std::unexpected(fmt::format("missing field `{}`", KEYS[field]));
  }
  return out;
}

std::expected<EnqueueRequest, std::string> read_array(const base::Json& value) {
  std::size_t size = value.size();
  // FIELD_COUNT is 8, so 7 and 8 elements pass and 6 or 9 fail. Only the last field can be left
  // out, which is why DISPLAY has to stay last in Field.
  if (size < FIELD_COUNT - 1 || size > FIELD_COUNT) {
    return std::unexpected(fmt::format("invalid length {}, expected {}", size, LENGTH_EXPECTED));
  }
  EnqueueRequest out;
  for (std::size_t field = 0; field < size; ++field) {
    auto stored = set_field(out, field, value[field]);
    if (!stored) return std::unexpected(stored.error());
  }
  return out;
}

}  // namespace

std::expected<EnqueueRequest, std::string> read_enqueue_request(const base::Json& value,
                                                                const std::vector<std::string>& duplicate_keys) {
  if (value.is_object()) return read_object(value, duplicate_keys);
  if (value.is_array()) return read_array(value);
  return std::unexpected(base::json_invalid_type(value, STRUCT_EXPECTED));
}

}  // namespace tervanholt::upload
