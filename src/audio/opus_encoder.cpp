/*
 * Cuts interleaved float samples into 20 ms frames, encodes each with libopus and pages the
 * packets into an Ogg file in memory. encode joins leftovers from earlier calls with new input and
 * passes whole frames to encode_frame, which holds back the newest packet and writes the one
 * before it. The codec and the two header pages are set up when the first frame is complete, or in
 * finalize if none was. finalize pads the rest, writes the held packet as the end of the stream
 * and gives the bytes away.
 */
#include "audio/opus_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <opus/opus.h>

#include "audio/opus_encoder_ogg.h"

namespace tervanholt::audio {

namespace {

constexpr std::size_t PACKET_BUFFER = 4'000;
constexpr std::string_view VENDOR = "Tervanholt";
// Expected bytes per 20 ms packet at 24 kbit/s (60) with room for variable bit
// rate, plus about one byte of page overhead per packet.
constexpr std::uint64_t RESERVE_PER_PACKET = 92;
constexpr std::uint64_t RESERVE_HEADERS = 4'096;

struct OpusDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using OpusHandle = std::unique_ptr<OpusEncoder, OpusDeleter>;

// libopus knows codes -1 to -7; anything else (a null handle with code 0
// included) reads as code -8, its "unknown error".
std::string opus_failure(std::string_view function, int code) {
  if (code >= 0 || code < -7) code = -8;
  return fmt::format("{}: {}", function, opus_strerror(code));
}

// Shifts fix the byte order whatever the host uses: 0x3E80 becomes 80 3E.
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds the 19-byte identification header. Mapping family 0 covers mono and stereo only, which
// matches the channel check in ensure_stream.
std::vector<std::uint8_t> opus_head_packet(std::uint32_t sample_rate, std::uint8_t channels) {
  std::vector<std::uint8_t> p{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
  put_le16(p, 0);  // pre-skip
  put_le32(p, sample_rate);
  put_le16(p, 0);  // output gain
  p.push_back(0);  // channel mapping family
  return p;
}

}  // namespace

std::vector<std::uint8_t> opus_tags_packet() {
  std::vector<std::uint8_t> p{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le32(p, static_cast<std::uint32_t>(VENDOR.size()));
  p.insert(p.end(), VENDOR.begin(), VENDOR.end());
  put_le32(p, 0);
  return p;
}

struct OggOpusEncoder::EncoderStream {
  EncoderStream(std::size_t reserve, OpusHandle handle, std::uint8_t ch)
      : writer(OGG_OPUS_SERIAL, reserve), opus(std::move(handle)), channels(ch) {}

  OggPageWriter writer;
  // The most recently encoded packet, written one packet late so that the true
  // last packet can carry the end of stream.
  std::vector<std::uint8_t> held_packet;
  // Stays false until a frame has been encoded, which is how finalize recognises an empty take.
  bool has_held = false;
  std::uint64_t held_granule = 0;
  OpusHandle opus;
  std::uint8_t channels;
  std::uint64_t granule = 0;
  std::array<std::uint8_t, PACKET_BUFFER> scratch{};
};

OggOpusEncoder::OggOpusEncoder(std::uint32_t sample_rate, std::uint8_t channels)
    : sample_rate_(sample_rate), channels_(channels) {}

// Defined here because unique_ptr needs the complete EncoderStream to delete it.
OggOpusEncoder::~OggOpusEncoder() = default;

void OggOpusEncoder::reserve_for(std::uint64_t samples) {
  if (channels_ == 0) return;
  const std::uint64_t frame = OPUS_FRAME_LENGTH * channels_;
  // The division drops a partial frame, and the 2 makes room for it plus one spare. One minute of
  // 16 kHz mono is 960,000 samples: 3,002 packets, so 280,280 bytes with the header allowance.
  const std::uint64_t packets = samples / frame + 2;
  const std::uint64_t bytes = packets * RESERVE_PER_PACKET + RESERVE_HEADERS;
  output_reserve_ = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1ULL << 32));
}

// Does nothing once the stream exists. stream_ is assigned only after both headers are written, so
// a failure leaves it null and the next call starts over.
std::expected<void, RecordingError> OggOpusEncoder::ensure_stream() {
  if (stream_) return {};
  if (channels_ != 1 && channels_ != 2) {
    return std::unexpected(RecordingError::failed(fmt::format("unsupported channel count for Opus: {}", channels_)));
  }
  int error = OPUS_OK;
  OpusHandle handle(opus_encoder_create(static_cast<opus_int32>(sample_rate_), channels_, OPUS_APPLICATION_VOIP,
                                        &error));
  if (!handle || error != OPUS_OK) {
    return std::unexpected(RecordingError::failed("opus init: " + opus_failure("opus_encoder_create", error)));
  }
  const int set = opus_encoder_ctl(handle.get(), OPUS_SET_BITRATE(OPUS_BITRATE));
  if (set < 0) {
    return std::unexpected(
        RecordingError::failed("opus bitrate: " + opus_failure("opus_encoder_ctl(OPUS_SET_BITRATE)", set)));
  }
  auto stream = std::make_unique<EncoderStream>(output_reserve_, std::move(handle), channels_);
  const auto head = opus_head_packet(sample_rate_, channels_);
  if (auto r = stream->writer.write_packet(head, 0, OggPageWriter::End::Page); !r) {
    return std::unexpected(RecordingError::failed("ogg head: " + r.error()));
  }
  const auto tags = opus_tags_packet();
  if (auto r = stream->writer.write_packet(tags, 0, OggPageWriter::End::Page); !r) {
    return std::unexpected(RecordingError::failed("ogg tags: " + r.error()));
  }
  stream->held_packet.reserve(PACKET_BUFFER);
  stream_ = std::move(stream);
  return {};
}

// Needs an existing stream and a pointer to one whole frame. Granules count at 48 kHz, so 320
// samples at 16 kHz advance them by 960. The first call only holds its packet with granule 960;
// the second writes that one and holds its own with 1920.
std::expected<void, RecordingError> OggOpusEncoder::encode_frame(const float* frame) {
  auto& s = *stream_;
  const opus_int32 n = opus_encode_float(s.opus.get(), frame, static_cast<int>(OPUS_FRAME_LENGTH), s.scratch.data(),
                                         static_cast<opus_int32>(PACKET_BUFFER));
  if (n < 0) return std::unexpected(RecordingError::failed("opus encode: " + opus_failure("opus_encode_float", n)));
  s.granule += OPUS_GRANULE_STEP;
  if (s.has_held) {
    if (auto r = s.writer.write_packet(s.held_packet, s.held_granule, OggPageWriter::End::Normal); !r) {
      return std::unexpected(RecordingError::failed("ogg audio: " + r.error()));
    }
  }
  s.held_packet.assign(s.scratch.begin(), s.scratch.begin() + n);
  s.held_granule = s.granule;
  s.has_held = true;
  return {};
}

std::expected<void, RecordingError> OggOpusEncoder::encode(std::span<const float> samples) {
  const std::size_t frame = OPUS_FRAME_LENGTH * channels_;
  // With zero channels the frame size is 0, so even an empty call reports the error. With six
  // channels, samples collect until 1,920 are there.
  if (frame == 0 || channels_ > 2) {
    // No frame can be formed: report the channel count as soon as one would be complete.
    if (frame_buffer_.size() + samples.size() >= frame) return ensure_stream();
    frame_buffer_.insert(frame_buffer_.end(), samples.begin(), samples.end());
    return {};
  }
  // The leftover has to be completed first to keep the samples in order. In mono, 200 buffered and
  // 500 new samples take 120 to fill a frame; the loop below encodes 320 more and 60 stay
  // buffered.
  if (!frame_buffer_.empty()) {
    const std::size_t take = std::min(samples.size(), frame - frame_buffer_.size());
    frame_buffer_.insert(frame_buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (frame_buffer_.size() < frame) return {};
    if (auto r = ensure_stream(); !r) return r;
    auto r = encode_frame(frame_buffer_.data());
    // Cleared before the result is checked, so a frame that failed is not encoded again by the
    // next call.
    frame_buffer_.clear();
    if (!r) return r;
  }
  while (samples.size() >= frame) {
    if (auto r = ensure_stream(); !r) return r;
    if (auto r = encode_frame(samples.data()); !r) return r;
    samples = samples.subspan(frame);
  }
  // Less than one frame is left here, so the buffer stays shorter than a frame between calls.
  frame_buffer_.insert(frame_buffer_.end(), samples.begin(), samples.end());
  return {};
}

std::expected<std::vector<std::uint8_t>, RecordingError> OggOpusEncoder::finalize() {
  auto rest = std::move(frame_buffer_);
  frame_buffer_.clear();
  // An empty or very short take has no stream yet, and its file still needs the header pages.
  if (auto r = ensure_stream(); !r) return std::unexpected(r.error());
  if (!rest.empty() || !stream_->has_held) {
    std::vector<float> padded(OPUS_FRAME_LENGTH * channels_, 0.0f);
    std::copy_n(rest.begin(), std::min(rest.size(), padded.size()), padded.begin());
    if (auto r = encode_frame(padded.data()); !r) return std::unexpected(r.error());
  }
  // A packet is held by now, from encode or from the padded frame above, so the end-of-stream mark
  // lands on real audio data. Moving the stream out also frees it if the write fails.
  auto stream = std::move(stream_);
  if (auto r = stream->writer.write_packet(stream->held_packet, stream->held_granule, OggPageWriter::End::Stream); !r) {
    return std::unexpected(RecordingError::failed("ogg audio: " + r.error()));
  }
  auto bytes = stream->writer.take_bytes();
  stream.reset();  // releases the libopus handle
  return bytes;
}

}  // namespace tervanholt::audio
