#pragma once
// OggOpusEncoder: turns float samples into one Ogg/Opus recording file held in
// memory. Used from one thread at a time; holds no locks.
//
// File layout: page 0 holds OpusHead alone (flag 0x02), page 1 OpusTags alone
// (vendor "Tervanholt", no comments), then audio pages of up to 255 packets, one
// Opus packet per 20 ms frame (320 samples per channel at 16 kHz), packet k
// carrying granule 960 × k; the last page carries 0x04. Serial 0x54480001,
// pre-skip 0, 24 kbit/s VOIP, no end trimming: the decoded length is the take
// rounded up to whole 20 ms frames.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/error.h"
#include "audio/recorder.h"

namespace tervanholt::audio {

inline constexpr std::uint32_t OGG_OPUS_SERIAL = 0x54480001;
inline constexpr std::size_t OPUS_FRAME_LENGTH = 320;
inline constexpr std::uint64_t OPUS_GRANULE_STEP = 960;
inline constexpr std::int32_t OPUS_BITRATE = 24'000;

class OggOpusEncoder : public AudioEncoder {
 public:
  // Sets nothing up yet and cannot fail; the system passes 16,000 Hz, 1 channel.
  OggOpusEncoder(std::uint32_t sample_rate, std::uint8_t channels);
  ~OggOpusEncoder() override;
  OggOpusEncoder(const OggOpusEncoder&) = delete;
  OggOpusEncoder& operator=(const OggOpusEncoder&) = delete;

  // Appends interleaved samples (any count) and encodes every complete frame.
  // Frame boundaries never depend on how the input is split between calls.
  // Samples reach libopus unchanged. Failures are RecordingFailed.
  std::expected<void, RecordingError> encode(std::span<const float> samples) override;

  // Encodes the rest (zero-padded to a whole frame; an empty take gets one silent
  // frame), ends the stream and hands over the file. Call once.
  std::expected<std::vector<std::uint8_t>, RecordingError> finalize() override;

  // Sizes the output for a take of about `samples` interleaved input samples, so
  // that the file is built without regrowing (and copying) it. Optional; call
  // before the first encode.
  void reserve_for(std::uint64_t samples);

 private:
  struct EncoderStream;
  std::expected<void, RecordingError> ensure_stream();
  std::expected<void, RecordingError> encode_frame(const float* frame);

  std::vector<float> frame_buffer_;
  std::unique_ptr<EncoderStream> stream_;
  std::uint32_t sample_rate_;
  std::uint8_t channels_;
  std::size_t output_reserve_ = 0;
};

// The OpusTags packet: "OpusTags", vendor length, vendor "Tervanholt", 0 comments.
std::vector<std::uint8_t> opus_tags_packet();

}  // namespace tervanholt::audio
