/*
 * Converts transcripts to JSON and back. Both readers go through read_fields, which matches keys
 * against a fixed table and passes the index of each match to a switch that stores the value; the
 * first fault ends the read and its text travels up unchanged. Repeated keys are invisible in the
 * parsed tree, so their pointers travel beside it, cut down at each level to be relative to the
 * value being read. The writers use the same key names and make floats finite, so what they write
 * can be read again.
 */
#include "transcribe/transcript.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace tervanholt::transcribe {

namespace {

using base::Json;
using Status = std::expected<void, std::string>;

// The position in these tables is the case number in the readers' switches: "speaker" is 3 and
// lands in the default branch. Reordering or inserting a key means changing the switch with it.
constexpr std::array<std::string_view, 4> SEGMENT_KEYS = {"start", "end", "text", "speaker"};
constexpr std::array<std::string_view, 6> TRANSCRIPT_KEYS = {"text",   "segments", "durationSeconds",
                                                             "engine", "locale",   "speakerCount"};

// Walks the object's keys in document order, handing each known one to set
// with its index in keys; then checks that every key was there.
Status read_fields(const Json& value, std::string_view expected, std::span<const std::string_view> keys,
                   const std::vector<std::string>& duplicate_keys,
                   const std::function<Status(std::size_t, const Json&)>& set) {
  if (!value.is_object()) return std::unexpected(base::json_invalid_type(value, expected));
  // Tracks which keys turned up, since the walk over the object never meets an absent one.
  std::vector<bool> seen(keys.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto known = std::find(keys.begin(), keys.end(), it.key());
    if (known == keys.end()) continue;
    // Pointers are relative to this object, so "/text" matches a repeat here while
    // "/segments/0/text" does not and is left for that segment's own read. The table's keys hold
    // no "/" or "~", so they need no escaping. A repeated unknown key was already skipped above.
    if (std::find(duplicate_keys.begin(), duplicate_keys.end(), fmt::format("/{}", *known)) != duplicate_keys.end())
      return std::unexpected(fmt::format("duplicate field `{}`", *known));
    const auto field = static_cast<std::size_t>(known - keys.begin());
    if (auto stored = set(field, it.value()); !stored) return stored;
    seen[field] = true;
  }
  for (std::size_t field = 0; field < keys.size(); ++field)
    if (!seen[field]) return std::unexpected(fmt::format("missing field `{}`", keys[field]));
  return {};
}

Status read_f64(const Json& value, double& out) {
  // null is not a number, so it is refused here and does not become 0.
  if (!value.is_number()) return std::unexpected(base::json_invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

Status read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(base::json_invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Status read_u32(const Json& value, std::uint32_t& out) {
  // The parser stores non-negative integers as unsigned. So 2 is accepted, -1 and 4294967296 fall
  // through to "invalid value", and 2.0, a float, to "invalid type".
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return {};
  }
  if (value.is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected u32", base::describe_json_value(value)));
  return std::unexpected(base::json_invalid_type(value, "u32"));
}

Status read_segments(const Json& value, const std::vector<std::string>& duplicate_keys,
                     std::vector<LocalSegment>& out) {
  if (!value.is_array()) return std::unexpected(base::json_invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The pointer "/2/text" becomes "/text" for element 2, the form read_fields compares with.
    auto segment = read_local_segment(value[i], base::duplicates_under(duplicate_keys, fmt::format("/{}", i)));
    if (!segment) return std::unexpected(segment.error());
    out.push_back(std::move(*segment));
  }
  return {};
}

}  // namespace

double finite_number(double v) {
  // Tested first because comparisons with NaN are false, so clamp would hand it back unchanged.
  if (std::isnan(v)) return 0;
  return std::clamp(v, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
}

// The names must stay those of SEGMENT_KEYS; a renamed key would make read_local_segment fail with
// a missing field.
Json to_json(const LocalSegment& segment) {
  Json out = Json::object();
  out["start"] = finite_number(segment.start);
  out["end"] = finite_number(segment.end);
  out["text"] = segment.text;
  out["speaker"] = segment.speaker;
  return out;
}

Json to_json(const LocalTranscript& transcript) {
  Json segments = Json::array();
  for (const auto& segment : transcript.segments) segments.push_back(to_json(segment));
  Json out = Json::object();
  out["text"] = transcript.text;
  out["segments"] = std::move(segments);
  out["durationSeconds"] = finite_number(transcript.duration_seconds);
  out["engine"] = transcript.engine;
  out["locale"] = transcript.locale;
  // The count is an unsigned type, so it is stored as an unsigned JSON number, which read_u32
  // insists on.
  out["speakerCount"] = transcript.speaker_count;
  return out;
}

std::expected<LocalSegment, std::string> read_local_segment(const Json& value,
                                                            const std::vector<std::string>& duplicate_keys) {
  LocalSegment out;
  auto status = read_fields(value, "struct LocalSegment", SEGMENT_KEYS, duplicate_keys,
                            [&](std::size_t field, const Json& v) -> Status {
                              switch (field) {
                                case 0: return read_f64(v, out.start);
                                case 1: return read_f64(v, out.end);
                                case 2: return read_text(v, out.text);
                                // Reached for index 3 alone, as read_fields passes no index beyond
                                // the table.
                                default: return read_text(v, out.speaker);
                              }
                            });
  if (!status) return std::unexpected(status.error());
  return out;
}

std::expected<LocalTranscript, std::string> read_local_transcript(const Json& value,
                                                                  const std::vector<std::string>& duplicate_keys) {
  LocalTranscript out;
  auto status = read_fields(value, "struct LocalTranscript", TRANSCRIPT_KEYS, duplicate_keys,
                            [&](std::size_t field, const Json& v) -> Status {
                              switch (field) {
                                case 0: return read_text(v, out.text);
                                case 1:
                                  // Two steps bring a pointer down to a segment:
                                  // "/segments/2/text" becomes "/2/text" here and "/text" in
                                  // read_segments.
                                  return read_segments(v, base::duplicates_under(duplicate_keys, "/segments"),
                                                       out.segments);
                                case 2: return read_f64(v, out.duration_seconds);
                                case 3: return read_text(v, out.engine);
                                case 4: return read_text(v, out.locale);
                                default: return read_u32(v, out.speaker_count);
                              }
                            });
  if (!status) return std::unexpected(status.error());
  return out;
}

std::expected<LocalTranscript, std::string> parse_local_transcript(std::string_view text) {
  auto parsed = base::parse_json_checked(text);
  if (!parsed) return std::unexpected(parsed.error());
  // A full list may have dropped a repeated key of the transcript itself.
  if (parsed->duplicate_keys.size() >= base::MAX_DUPLICATES_KEPT)
    return std::unexpected(std::string("too many duplicate keys"));
  // The parsed value is the root, so its pointers are already relative to it and need no cutting.
  return read_local_transcript(parsed->value, parsed->duplicate_keys);
}

}  // namespace tervanholt::transcribe
