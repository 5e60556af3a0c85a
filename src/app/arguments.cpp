/*
 * Turns the JSON arguments of a call into the typed parameters of a command, with one ArgReader
 * specialisation per type. A reader fetches the value under its key, checks its shape and converts
 * it. When that fails, the reader itself rejects the invocation through inv.resolver and returns
 * nullopt, so the caller must then stop and not answer again. The readers for App and Queue take
 * their value from the running app instead of the arguments.
 */
#include "app/arguments.h"

#include <limits>

#include <fmt/format.h>

#include "app/setup_queue.h"
#include "shell/errors.h"

namespace tervanholt::app {

namespace {

using base::Json;

// Describes a value for the error sentences: scalars with their content, such as "integer `7`",
// containers by kind alone. The default branch takes the remaining kinds of the JSON library, such
// as binary.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // The {:?} format adds the quotes and escapes control characters.
    case Json::value_t::string: return fmt::format("string {:?}", base::lossy_utf8(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void reject(shell::Invocation& inv, std::string_view key, std::string_view reason) {
  inv.resolver.reject(shell::invalid_args_error(inv.command, key, reason));
}

// The value under key, or null after rejecting a missing key.
const Json* required(shell::Invocation& inv, std::string_view key) {
  // Arguments that are not an object count as a missing key. A JSON null counts as present, so it
  // passes here and fails the reader's type check as "null".
  if (inv.args.is_object()) {
    auto it = inv.args.find(key);
    if (it != inv.args.end()) return &*it;
  }
  reject(inv, key, shell::missing_key_reason(key));
  return nullptr;
}

// The value under key, or null when absent or JSON null.
const Json* optional_value(shell::Invocation& inv, std::string_view key) {
  // Nothing is rejected here: an absent value is a valid answer for an optional parameter.
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> ArgReader<std::string>::read(shell::Invocation& inv, std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    reject(inv, key, fmt::format("invalid type: {}, expected a string", type_name(*v)));
    return std::nullopt;
  }
  return v->get<std::string>();
}

// The result has two layers: an empty OptText inside a filled optional means the argument was left
// out, while nullopt means the call has been rejected.
std::optional<commands::OptText> ArgReader<commands::OptText>::read(shell::Invocation& inv, std::string_view key) {
  const Json* v = optional_value(inv, key);
  if (!v) return commands::OptText{};
  if (!v->is_string()) {
    reject(inv, key, fmt::format("invalid type: {}, expected a string", type_name(*v)));
    return std::nullopt;
  }
  return commands::OptText{v->get<std::string>()};
}

std::optional<std::uint32_t> ArgReader<std::uint32_t>::read(shell::Invocation& inv, std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, so parsed arguments take this
  // branch. 4294967295 is accepted; 4294967296 falls through to the rejection.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // Handles non-negative values stored as signed, as happens when the JSON is built in code from
  // an int. is_number_integer is also true for unsigned values, hence the exclusion. -1 is
  // refused, and so is 3.0, which is a floating point value.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  reject(inv, key, fmt::format("invalid value: {}, expected u32", type_name(*v)));
  return std::nullopt;
}

std::optional<commands::Sources> ArgReader<commands::Sources>::read(shell::Invocation& inv, std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  // read_sources checks the shape, and its error text becomes the reason in the rejection.
  auto sources = audio::read_sources(*v);
  if (!sources) {
    reject(inv, key, sources.error());
    return std::nullopt;
  }
  return *sources;
}

std::optional<commands::EnqueueRequest> ArgReader<commands::EnqueueRequest>::read(shell::Invocation& inv,
                                                                                 std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  // Duplicates found by the parser, relative to this argument.
  auto request = upload::read_enqueue_request(*v, base::duplicates_under(inv.duplicate_keys, fmt::format("/{}", key)));
  if (!request) {
    reject(inv, key, request.error());
    return std::nullopt;
  }
  return *request;
}

std::optional<commands::ByteList> ArgReader<commands::ByteList>::read(shell::Invocation& inv, std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  // As with the sources, the conversion supplies the reason when it fails.
  auto bytes = base::read_byte_array(*v);
  if (!bytes) {
    reject(inv, key, bytes.error());
    return std::nullopt;
  }
  return *bytes;
}

std::optional<commands::LocalRetention> ArgReader<commands::LocalRetention>::read(shell::Invocation& inv,
                                                                                 std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  if (v->is_string()) {
    // An unknown word and a value that is not a string get different sentences: the first lists
    // the accepted words, the second names the type found.
    if (auto r = upload::from_json_word(v->get_ref<const std::string&>())) return *r;
    reject(inv, key,
           fmt::format("unknown variant `{}`, expected one of `keep_until_deleted`, `days30`, "
                       "`after_upload_and_transcription`",
                       base::lossy_utf8(v->get_ref<const std::string&>())));
    return std::nullopt;
  }
  reject(inv, key, fmt::format("invalid type: {}, expected a retention word", type_name(*v)));
  return std::nullopt;
}

std::optional<commands::Channel> ArgReader<commands::Channel>::read(shell::Invocation& inv, std::string_view key) {
  const Json* v = required(inv, key);
  if (!v) return std::nullopt;
  // contains must come before the subscript, because reading a missing key of a const object is
  // undefined. The unsigned test refuses negative and fractional numbers.
  if (v->is_object() && v->contains("channel") && (*v)["channel"].is_number_unsigned())
    return inv.app->progress_channel((*v)["channel"].get<std::uint64_t>());
  reject(inv, key, fmt::format("invalid type: {}, expected a progress channel {{\"channel\": N}}", type_name(*v)));
  return std::nullopt;
}

// Takes no argument from the call, so the key is ignored and nothing is rejected.
std::optional<commands::App> ArgReader<commands::App>::read(shell::Invocation& inv, std::string_view) {
  return inv.app;
}

std::optional<commands::Queue> ArgReader<commands::Queue>::read(shell::Invocation& inv, std::string_view key) {
  // A missing app is treated like a missing queue and ends in the not-managed error below.
  auto queue = inv.app ? inv.app->state().get<upload::QueueManager>() : nullptr;
  if (queue) return queue;
  // Tells a queue that is not open from one that was never registered. The queue is looked up
  // first, so once it is there this state is not consulted. Both errors go straight to the
  // resolver, since no argument is at fault.
  if (auto opening = inv.app ? inv.app->state().get<QueueOpening>() : nullptr) {
    inv.resolver.reject(opening->not_open_error());
  } else {
    inv.resolver.reject(shell::state_not_managed_error(inv.command, key));
  }
  return std::nullopt;
}

}  // namespace tervanholt::app
