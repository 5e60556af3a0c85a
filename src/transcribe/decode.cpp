#include "transcribe/decode.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <opus/opus.h>

#include "base/log.h"
#include "transcribe/ogg_reader.h"

namespace tervanholt::transcribe {

namespace {

constexpr std::string_view LOG_TARGET = "tervanholt_lib::transcribe::decode";
// 120 ms at 16 kHz: the longest Opus packet.
constexpr int SCRATCH_SAMPLES = 1920;
// One 20 ms frame: what a lost packet stands for before any packet was seen.
constexpr int FIRST_CONCEALMENT = 320;

struct DecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using DecoderHandle = std::unique_ptr<OpusDecoder, DecoderDeleter>;

using Packet = OggPacketReader::Packet;

std::unexpected<TranscribeError> fail(std::string detail) {
  return std::unexpected(TranscribeError::decode(std::move(detail)));
}

// libopus knows codes -1 to -7; anything else reads as -8, "unknown error".
std::string opus_failure(std::string_view function, int code) {
  if (code >= 0 || code < -7) code = -8;
  return fmt::format("{}: {}", function, opus_strerror(code));
}

bool is_opus_head(Packet packet) { return packet.size() >= 8 && std::memcmp(packet.data(), "OpusHead", 8) == 0; }

// The samples a non-empty packet decodes to, or a libopus error code.
int packet_samples(Packet packet) {
  if (packet.size() > static_cast<std::size_t>(INT_MAX)) return OPUS_INVALID_PACKET;
  return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()),
                                    static_cast<opus_int32>(DECODE_SAMPLE_RATE));
}

// Tracks how long a lost packet is: as long as the last packet that was there.
class Concealment {
 public:
  int length() const { return length_; }
  void after(Packet packet) {
    if (const int n = packet_samples(packet); n > 0) length_ = n;
  }

 private:
  int length_ = FIRST_CONCEALMENT;
};

// How many samples the decode of `bytes` will return: the same walk over the
// packets, with libopus's count of each packet's samples in place of decoding
// it. It stops wherever the decode stops or fails, so the output can be
// reserved exactly once (a whole recording's samples are large: a copy on
// growth would double the peak memory).
std::size_t planned_samples(std::span<const std::uint8_t> bytes) {
  OggPacketReader reader(bytes);
  Concealment concealment;
  std::size_t taken = 0;
  std::size_t total = 0;
  for (;;) {
    const auto packet = reader.next_packet();
    if (!packet || !*packet) return total;
    ++taken;
    if (taken == 1 && !is_opus_head(**packet)) return 0;
    if (taken <= 2) continue;
    if ((*packet)->empty()) {
      total += static_cast<std::size_t>(concealment.length());
      continue;
    }
    const int n = packet_samples(**packet);
    if (n <= 0) return total;  // the decode fails here
    total += static_cast<std::size_t>(n);
    concealment.after(**packet);
  }
}

}  // namespace

std::expected<std::vector<float>, TranscribeError> decode_ogg_opus(std::span<const std::uint8_t> bytes,
                                                                   std::size_t max_samples) {
  if (bytes.empty()) return fail("empty file");
  int error = OPUS_OK;
  DecoderHandle decoder(opus_decoder_create(static_cast<opus_int32>(DECODE_SAMPLE_RATE), 1, &error));
  if (!decoder || error != OPUS_OK) return fail("opus decoder: " + opus_failure("opus_decoder_create", error));

  const std::size_t planned = planned_samples(bytes);
  const auto too_long = [&] { return fail(fmt::format("longer than {} samples", max_samples)); };
  if (planned > max_samples) return too_long();
  std::vector<float> samples;
  try {
    samples.reserve(planned);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("not enough memory for {} samples", planned));
  }

  std::array<float, SCRATCH_SAMPLES> scratch;
  OggPacketReader reader(bytes);
  Concealment concealment;
  std::uint64_t taken = 0;  // packets taken from the reader, the two headers included
  for (;;) {
    const auto packet = reader.next_packet();
    if (!packet) {
      const std::string_view why = ogg_read_error_text(packet.error());
      if (taken <= 2) return fail(fmt::format("not an Ogg stream: {}", why));
      base::logger(LOG_TARGET).warn("decode_ogg_opus: stream ended early ({}); using the audio decoded so far", why);
      break;
    }
    if (!*packet) break;
    const Packet data = **packet;
    const std::uint64_t number = taken++;
    if (number == 0) {
      if (!is_opus_head(data)) return fail("not an Opus stream (no OpusHead)");
      continue;
    }
    if (number == 1) continue;  // OpusTags, whatever it holds

    int n = 0;
    if (data.empty()) {
      n = opus_decode_float(decoder.get(), nullptr, 0, scratch.data(), concealment.length(), 0);
    } else if (data.size() > static_cast<std::size_t>(INT_MAX)) {
      n = OPUS_INVALID_PACKET;
    } else {
      n = opus_decode_float(decoder.get(), data.data(), static_cast<opus_int32>(data.size()), scratch.data(),
                            SCRATCH_SAMPLES, 0);
      concealment.after(data);
    }
    if (n < 0) return fail(fmt::format("opus packet {}: {}", number, opus_failure("opus_decode_float", n)));
    if (static_cast<std::size_t>(n) > max_samples - samples.size()) return too_long();
    samples.insert(samples.end(), scratch.begin(), scratch.begin() + n);
  }

  if (samples.empty()) return fail("no audio in file");
  samples.shrink_to_fit();
  return samples;
}

}  // namespace tervanholt::transcribe
