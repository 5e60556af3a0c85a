/*
 * Trims by decoding one UTF-8 sequence at a time, first from the front and then from the back,
 * until it meets something that is not white space. A sequence that does not decode also stops the
 * trimming, so broken bytes stay in place. The result is a view into the caller's text, valid no
 * longer than that text.
 */
#include "transcribe/unicode_trim.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tervanholt::transcribe {
namespace {

// Zero-width characters such as U+200B and U+FEFF are not in the set and stay.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a whole, well-formed UTF-8 sequence; nothing otherwise.
std::optional<char32_t> decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t c = 0;
  if (b0 < 0x80) return b0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // Exact length matters: a cut-off sequence or one with surplus continuation bytes is refused.
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (b & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 A0 would decode to 0x20, but a two-byte form must reach 0x80, so it does not pass as a
  // blank.
  if (c < MIN[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

std::size_t sequence_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) return 2;
  if ((b0 & 0xF0) == 0xE0) return 3;
  if ((b0 & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    // min keeps a sequence cut off by the end of the text within bounds; decode then refuses it.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
    const auto c = decode(text.substr(0, length));
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = decode(text.substr(start));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace tervanholt::transcribe
