#pragma once
// Finds where speech is in a stream of 16 kHz mono samples, with the speech
// model's own front end and voice-activity detector, so that each stretch can
// then be decoded as one whole utterance.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridges/speech_transcribe/sphinx_config.h"

struct fe_s;

namespace tervanholt::speech_bridge {

// Samples [start, end) of the stream.
struct SampleSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SampleSpan&) const = default;
};

// Where a span begins before the point at which the detector is sure of the
// speech: its start-up frames, the speech it keeps from before them, and
// some margin.
// 10 ms: the front end's frame shift at 100 frames a second.
inline constexpr std::size_t FRAME_SAMPLES = 160;
inline constexpr std::uint64_t SPEECH_LEAD_SAMPLES = 6'400;  // 0.4 s
// The longest span: longer speech is cut at its quietest 100 ms within the
// last CUT_SEARCH_SAMPLES, so an utterance's audio and search stay bounded.
inline constexpr std::uint64_t MAX_SPAN_SAMPLES = 30 * 16'000;
inline constexpr std::uint64_t CUT_SEARCH_SAMPLES = 5 * 16'000;

class SpeechFinder {
 public:
  // The front end of the model folder (its "en-us/feat.params"), with the
  // detector on. Fails with the library's reason.
  static std::expected<SpeechFinder, std::string> create(const std::filesystem::path& model_dir);

  // Feeds the next samples of the stream, in blocks of any size.
  std::expected<void, std::string> feed(std::span<const std::int16_t> samples);

  // Ends the stream and answers the spans: in order, not overlapping, each
  // from SPEECH_LEAD_SAMPLES before the detector heard speech (not before the
  // stream or the span before) to where it stopped hearing it (its end-of-
  // speech hangover included), or to the end of the stream.
  std::expected<std::vector<SampleSpan>, std::string> finish();

 private:
  struct FrontEndFree {
    void operator()(fe_s* fe) const;
  };

  // One frame's samples (fewer only at the end) through the detector.
  std::expected<void, std::string> feed_frame(std::span<const std::int16_t> frame);
  void cut_long_span();

  SphinxConfig config_;
  std::unique_ptr<fe_s, FrontEndFree> fe_;
  std::vector<float> cepstra_;  // scratch: the frames the front end hands out
  std::vector<float*> rows_;
  std::vector<std::int16_t> pending_;  // the start of the next frame
  std::uint64_t fed_ = 0;
  bool speaking_ = false;
  std::uint64_t start_ = 0;   // of the open span
  std::uint64_t floor_ = 0;   // no span starts before this
  struct FrameEnergy {
    std::uint64_t end = 0;  // the stream position after the frame's samples
    double energy = 0;
  };
  std::deque<FrameEnergy> energy_;  // per 10 ms frame of the open span, for cutting
  std::vector<SampleSpan> spans_;
};

}  // namespace tervanholt::speech_bridge
