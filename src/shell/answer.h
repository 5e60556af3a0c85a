#pragma once
#include <cstdint>
#include <vector>

#include "base/json.h"

namespace tervanholt::shell {

using base::Json;
using Bytes = std::vector<std::uint8_t>;

// The one answer to an invocation: a JSON success value, a raw byte body, or a
// JSON error value.
struct Answer {
  enum class Kind { Ok, Bytes, Err };
  Kind kind = Kind::Ok;
  Json value;
  Bytes bytes;

  static Answer ok(Json v) { return {Kind::Ok, std::move(v), {}}; }
  static Answer raw(Bytes b) { return {Kind::Bytes, nullptr, std::move(b)}; }
  static Answer err(Json v) { return {Kind::Err, std::move(v), {}}; }
};

}  // namespace tervanholt::shell
