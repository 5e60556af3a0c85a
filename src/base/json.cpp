#include "base/json.h"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace tervanholt::base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// How many bytes one U+FFFD stands for at an invalid s[i]: the lead byte and
// the continuation bytes that still fit it (the longest prefix of a valid
// sequence), or that single byte.
std::size_t invalid_sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
  }
  return k;
}

std::string escape_pointer_token(const std::string& token) {
  std::string out;
  for (char ch : token) {
    if (ch == '~') out += "~0";
    else if (ch == '/') out += "~1";
    else out += ch;
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_sequence_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::expected<std::vector<std::uint8_t>, std::string> read_byte_array(const Json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_number_unsigned()) {
      const auto v = item.get<std::uint64_t>();
      if (v > 255) return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u8");
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (item.is_number_integer()) {
      const auto v = item.get<std::int64_t>();
      if (v < 0 || v > 255) return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected u8");
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      return std::unexpected(std::string("invalid type: expected u8"));
    }
  }
  return out;
}

std::expected<CheckedJson, std::string> parse_json_checked(std::string_view text) {
  struct Frame {
    bool object;
    std::string key;
    std::size_t index = 0;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::vector<std::string> duplicates;
  auto path = [&] {
    std::string p;
    for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
      const auto& f = stack[i];
      p += '/';
      p += f.object ? escape_pointer_token(f.key) : std::to_string(f.index);
    }
    return p;
  };
  auto element_done = [&] {
    if (!stack.empty() && !stack.back().object) ++stack.back().index;
  };
  using Event = Json::parse_event_t;
  Json::parser_callback_t cb = [&](int, Event event, Json& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // Deeper values would be copied and destroyed recursively, off the end of the stack.
        if (stack.size() >= MAX_JSON_DEPTH) throw std::runtime_error(fmt::format("nesting deeper than {}", MAX_JSON_DEPTH));
        stack.push_back({event == Event::object_start, {}, 0, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        stack.pop_back();
        element_done();
        break;
      case Event::key: {
        auto& top = stack.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second && duplicates.size() < MAX_DUPLICATES_KEPT) {
          stack.push_back({true, {}, 0, {}});  // so path() includes top's key
          duplicates.push_back(path());
          stack.pop_back();
        }
        break;
      }
      case Event::value: element_done(); break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), cb);
    return CheckedJson{std::move(value), std::move(duplicates)};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<std::string> duplicates_under(const std::vector<std::string>& duplicate_keys, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& d : duplicate_keys)
    if (d.size() > prefix.size() && d.starts_with(prefix) && d[prefix.size()] == '/') out.push_back(d.substr(prefix.size()));
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return fmt::format("string {}", dump_json(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string json_invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tervanholt::base
