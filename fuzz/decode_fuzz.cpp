// libFuzzer entry: any bytes through decode_ogg_opus. Besides the sanitizers'
// findings, a result that breaks the function's promises is a crash.
//
// A mutation almost always breaks a page's checksum, which stops the decoder at
// once; so each input is also decoded with every whole page's checksum made
// right, to let mutations reach packets, lacing and page flags.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transcribe/decode.h"
#include "transcribe/ogg_reader.h"

namespace {

using tervanholt::transcribe::decode_ogg_opus;
using tervanholt::transcribe::ogg_crc32;

// The input with a correct checksum in every complete page found where one
// page ends and the next begins; false when nothing needed changing.
bool reseal(std::vector<std::uint8_t>& bytes) {
  bool changed = false;
  std::size_t at = 0;
  while (bytes.size() - at >= 27) {
    std::uint8_t* page = bytes.data() + at;
    const std::size_t segments = page[26];
    if (bytes.size() - at < 27 + segments) break;
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += page[27 + i];
    if (bytes.size() - at < size) break;
    std::uint8_t stored[4];
    for (int i = 0; i < 4; ++i) {
      stored[i] = page[22 + i];
      page[22 + i] = 0;
    }
    const std::uint32_t crc = ogg_crc32({page, size});
    for (int i = 0; i < 4; ++i) {
      page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      changed |= page[22 + i] != stored[i];
    }
    at += size;
  }
  return changed;
}

void check(std::span<const std::uint8_t> bytes) {
  const auto decoded = decode_ogg_opus(bytes);
  if (decoded) {
    if (decoded->empty() || decoded->capacity() != decoded->size()) __builtin_trap();
  } else if (decoded.error().kind != tervanholt::transcribe::TranscribeError::Kind::Decode ||
             decoded.error().detail.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check({data, size});
  std::vector<std::uint8_t> sealed(data, data + size);
  if (reseal(sealed)) check(sealed);
  return 0;
}
