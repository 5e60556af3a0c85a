/*
 * Parses one protocol line strictly into a WorkerMessage, or gives the reason it cannot. The
 * parser supplies both the JSON value and a list of repeated keys, since the value alone no longer
 * shows a repeat. The type member is read first and picks the case, whose members then go through
 * the same field checks.
 */
#include "transcribe/worker_message_read.h"

#include <algorithm>

#include <fmt/format.h>

namespace tervanholt::transcribe {

namespace {

using base::Json;

// Repeats are listed as paths from the root, so a repeated stage is "/stage", while one nested
// deeper has a longer path and does not match.
bool repeated(const std::vector<std::string>& duplicate_keys, std::string_view key) {
  return std::find(duplicate_keys.begin(), duplicate_keys.end(), fmt::format("/{}", key)) != duplicate_keys.end();
}

// The member `key` of the object: present once and of the wanted kind.
std::expected<const Json*, std::string> field(const Json& object, const std::vector<std::string>& duplicate_keys,
                                              std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (repeated(duplicate_keys, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  // Points into the object, so it is valid only as long as the parsed value is.
  return &*it;
}

std::expected<std::string, std::string> text_field(const Json& object, const std::vector<std::string>& dups,
                                                   std::string_view key) {
  auto value = field(object, dups, key);
  if (!value) return std::unexpected(value.error());
  // No conversion takes place: a number where text belongs is an error.
  if (!(*value)->is_string()) return std::unexpected(base::json_invalid_type(**value, "a string"));
  return (*value)->get<std::string>();
}

}  // namespace

std::expected<WorkerMessage, std::string> read_worker_message(std::string_view line) {
  auto parsed = base::parse_json_checked(line);
  if (!parsed) return std::unexpected(parsed.error());
  // A reference into parsed, which therefore has to live until the message is built.
  const Json& object = parsed->value;
  const auto& dups = parsed->duplicate_keys;
  // A full list may have dropped a repeated key of the message itself.
  if (dups.size() >= base::MAX_DUPLICATES_KEPT) return std::unexpected(std::string("too many duplicate keys"));
  if (!object.is_object()) return std::unexpected(base::json_invalid_type(object, "internally tagged enum WorkerMessage"));
  auto type = text_field(object, dups, "type");
  if (!type) return std::unexpected(type.error());

  if (*type == "progress") {
    auto stage = text_field(object, dups, "stage");
    if (!stage) return std::unexpected(stage.error());
    auto fraction = field(object, dups, "fraction");
    if (!fraction) return std::unexpected(fraction.error());
    // Whole numbers pass as well, so 1 reads as 1.0. The range is not checked: 1.5 reaches the
    // caller unchanged.
    if (!(*fraction)->is_number()) return std::unexpected(base::json_invalid_type(**fraction, "f64"));
    return WorkerMessage::progress(std::move(*stage), (*fraction)->get<double>());
  }
  if (*type == "error") {
    auto code = text_field(object, dups, "code");
    if (!code) return std::unexpected(code.error());
    auto message = text_field(object, dups, "message");
    if (!message) return std::unexpected(message.error());
    return WorkerMessage::error(std::move(*code), std::move(*message));
  }
  if (*type == "done") {
    auto value = field(object, dups, "transcript");
    if (!value) return std::unexpected(value.error());
    // field looks only at the transcript key itself, so repeats inside the transcript are passed
    // on for read_local_transcript to judge.
    auto transcript = read_local_transcript(**value, base::duplicates_under(dups, "/transcript"));
    if (!transcript) return std::unexpected(transcript.error());
    return WorkerMessage::done(std::move(*transcript));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `progress`, `done`, `error`", *type));
}

}  // namespace tervanholt::transcribe
