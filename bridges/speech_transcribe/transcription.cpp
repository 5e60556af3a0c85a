#include "bridges/speech_transcribe/transcription.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bridges/speech_transcribe/decoder.h"
#include "bridges/speech_transcribe/speech_finder.h"
#include "bridges/speech_transcribe/utterance.h"
#include "bridges/speech_transcribe/wav_source.h"

namespace tervanholt::speech_bridge {
namespace {

// 100 ms of audio per call into the decoder.
constexpr std::size_t BLOCK_SAMPLES = SAMPLE_RATE / 10;
// Progress while transcribing is reported each time another 1 % is done.
constexpr double PROGRESS_STEP = 0.01;
// Finding the speech (the first pass over the audio) is this share of the
// work; decoding it the rest.
constexpr double FINDING_SHARE = 0.1;

Answer segment_answer(const RecognisedSegment& segment) {
  Answer words = Answer::array();
  for (const TimedWord& word : segment.words)
    words.push_back(Answer{{"start", word.start}, {"end", word.end}, {"text", word.text}});
  return Answer{{"start", segment.start}, {"end", segment.end}, {"text", segment.text}, {"words", std::move(words)}};
}

// Appends the utterance's segment, if it has spoken words; `offset` is where
// the utterance begins, in seconds.
void add_utterance(const std::vector<DecodedWord>& decoded, const FillerWords& fillers, double offset,
                   Answer& segments) {
  if (std::optional<RecognisedSegment> segment = utterance_segment(decoded, fillers, offset))
    segments.push_back(segment_answer(*segment));
}

// Reports (1, share) each time the share has grown by another PROGRESS_STEP,
// never 1 itself (the caller reports the end).
struct SharesReported {
  const Progress& progress;
  std::uint64_t total;
  double reported = 0.0;
  void report(double share) {
    if (total == 0 || share >= 1.0 || share - reported < PROGRESS_STEP) return;
    progress.report(1, share);
    reported = share;
  }
};

}  // namespace

Answer error_answer(std::string_view sentence, std::string_view code) {
  return Answer{{"error", sentence}, {"code", code}};
}

Answer run_transcription(const TranscriptionRequest& request, const Progress& progress) {
  const std::string requested = requested_locale(request.locale, request.env);
  const std::optional<std::string> locale = supported_locale(requested);
  if (!locale) {
    // The identifier comes along on its own, so the caller can word the
    // sentence without taking this one apart.
    Answer refused = error_answer(fmt::format("This computer can't transcribe {} on the device", requested),
                                  "locale_unsupported");
    refused["locale"] = requested;
    return refused;
  }

  progress.report(0, 0.0);
  std::expected<Decoder, std::string> decoder = Decoder::create(request.model_dir);
  if (!decoder) return error_answer("The speech model could not be loaded: " + decoder.error(), "model_unavailable");
  const FillerWords fillers = FillerWords::of_model(request.model_dir);
  progress.report(0, 1.0);

  std::expected<WavSource, std::string> audio = WavSource::open(request.audio_path);
  if (!audio) return error_answer(audio.error(), "failed");
  const std::uint64_t total = audio->frames();
  const double duration = static_cast<double>(total) / SAMPLE_RATE;
  progress.report(1, 0.0);
  SharesReported shares{progress, total};

  // First where the speech is, then each stretch of it as one utterance.
  std::expected<SpeechFinder, std::string> finder = SpeechFinder::create(request.model_dir);
  if (!finder) return error_answer("The speech model could not be loaded: " + finder.error(), "model_unavailable");
  std::vector<std::int16_t> block(BLOCK_SAMPLES);
  std::uint64_t consumed = 0;
  while (true) {
    std::expected<std::size_t, std::string> got = audio->read(block);
    if (!got) return error_answer(got.error(), "failed");
    if (*got == 0) break;
    if (auto fed = finder->feed(std::span<const std::int16_t>(block.data(), *got)); !fed)
      return error_answer(fed.error(), "failed");
    consumed += *got;
    shares.report(FINDING_SHARE * static_cast<double>(consumed) / static_cast<double>(total));
  }
  std::expected<std::vector<SampleSpan>, std::string> spans = finder->finish();
  if (!spans) return error_answer(spans.error(), "failed");

  audio = WavSource::open(request.audio_path);
  if (!audio) return error_answer(audio.error(), "failed");
  Answer segments = Answer::array();
  std::vector<std::int16_t> samples;
  std::uint64_t position = 0;
  for (const SampleSpan& span : *spans) {
    if (auto skipped = audio->skip(span.start - position); !skipped) return error_answer(skipped.error(), "failed");
    samples.resize(static_cast<std::size_t>(span.end - span.start));
    std::size_t filled = 0;
    while (filled < samples.size()) {
      std::expected<std::size_t, std::string> got = audio->read(std::span(samples).subspan(filled));
      if (!got) return error_answer(got.error(), "failed");
      if (*got == 0) break;
      filled += *got;
    }
    position = span.start + filled;
    auto words = decoder->utterance(std::span<const std::int16_t>(samples.data(), filled));
    if (!words) return error_answer(words.error(), "failed");
    add_utterance(*words, fillers, static_cast<double>(span.start) / SAMPLE_RATE, segments);
    shares.report(FINDING_SHARE + (1.0 - FINDING_SHARE) * static_cast<double>(position) / static_cast<double>(total));
  }
  progress.report(1, 1.0);

  return Answer{{"locale", *locale}, {"audio_secs", duration}, {"segments", std::move(segments)}};
}

}  // namespace tervanholt::speech_bridge
