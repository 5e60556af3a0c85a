#include "base/json.h"

#include <optional>
#include <algorithm>
#include <functional>
#include <utility>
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

namespace {

using Members = Json::object_t::Container;

// Where each member of one object stands, by name: open addressing over the
// members' own names, so a repeated key is found in constant time and no name
// is copied.
class MemberIndex {
 public:
  // The position of `name` in `members` and false; or, when it is not there,
  // `next` (where the caller appends it) and true.
  std::pair<std::size_t, bool> find_or_add(const Members& members, const std::string& name, std::size_t next) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string>{}(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position_plus_one == 0) {
        slot = {hash, next + 1};
        ++used_;
        return {next, true};
      }
      if (slot.hash == hash && members[slot.position_plus_one - 1].first == name) return {slot.position_plus_one - 1, false};
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t position_plus_one = 0;  // 0: empty
  };

  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position_plus_one == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Builds the document straight from the parser's events. Object members are
// appended without a search (an index per open object finds repeated keys),
// so the cost stays linear in the text whatever the number of keys.
class CheckedBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit CheckedBuilder(std::string_view number_text_of) : number_text_of_(number_text_of) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override {
    if (keeping_number_text()) number_text_ = std::to_string(v);
    return put(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (keeping_number_text()) number_text_ = std::to_string(v);
    return put(v);
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (keeping_number_text()) number_text_ = text;
    return put(v);
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    auto& members = static_cast<Members&>(top.value->get_ref<Json::object_t&>());
    const auto [at, fresh] = top.index.find_or_add(members, k, members.size());
    if (fresh) members.emplace_back(std::move(k), nullptr);
    auto& member = members[at];
    // Valid until the next member of this object: the object does not grow meanwhile.
    top.member = &member.first;
    slot_ = &member.second;
    if (!fresh) {
      // The later value replaces the earlier one in its place.
      *slot_ = nullptr;
      if (duplicates_.size() < MAX_DUPLICATES_KEPT) duplicates_.push_back(pointer_to(member.first));
    }
    if (stack_.size() == 1 && !number_text_of_.empty() && member.first == number_text_of_) {
      watching_ = true;
      number_text_.reset();
    } else {
      watching_ = false;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  CheckedJson take() { return CheckedJson{std::move(root_), std::move(duplicates_), std::move(number_text_)}; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    // Objects: where each member stands, and the name of the member being read.
    MemberIndex index;
    const std::string* member = nullptr;
  };

  // Where the next value goes.
  Json* next_slot() {
    if (stack_.empty()) return &root_;
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    *next_slot() = Json(std::forward<V>(v));
    watching_ = false;
    return true;
  }

  bool open(Json empty) {
    // Deeper values would be copied and destroyed recursively, off the end of the stack.
    if (stack_.size() >= MAX_JSON_DEPTH) return fail(fmt::format("nesting deeper than {}", MAX_JSON_DEPTH));
    Json* slot = next_slot();
    *slot = std::move(empty);
    // The parent does not grow while this child is open, so the pointer holds.
    stack_.push_back({slot, {}, nullptr});
    watching_ = false;
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The value now read is the top-level member whose number text is kept.
  bool keeping_number_text() const { return watching_ && stack_.size() == 1; }

  // The JSON pointer of member `k` of the innermost object.
  std::string pointer_to(const std::string& k) const {
    std::string p;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      p += '/';
      p += f.value->is_array() ? std::to_string(f.value->size() - 1) : escape_pointer_token(*f.member);
    }
    return p + '/' + escape_pointer_token(k);
  }

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  std::string_view number_text_of_;
  Json root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;
  std::vector<std::string> duplicates_;
  bool watching_ = false;
  std::optional<std::string> number_text_;
  std::string error_;
};

}  // namespace

std::expected<CheckedJson, std::string> parse_json_checked(std::string_view text, std::string_view number_text_of) {
  // The JSON reader takes a NUL for the end of the text; it is an invalid
  // byte like any other control character outside an escape.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("parse error at byte {}: a NUL byte is not valid in JSON text", nul + 1));
  }
  CheckedBuilder builder(number_text_of);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
  } catch (const std::exception& e) {  // out of memory
    return std::unexpected(std::string(e.what()));
  }
  return builder.take();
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
