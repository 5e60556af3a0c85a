#include "bridges/speech_transcribe/transcription.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bridges/speech_transcribe/decoder.h"
#include "bridges/speech_transcribe/utterance.h"
#include "bridges/speech_transcribe/wav_source.h"

namespace tervanholt::speech_bridge {
namespace {

// 100 ms of audio per call into the decoder.
constexpr std::size_t BLOCK_SAMPLES = SAMPLE_RATE / 10;
// Progress while transcribing is reported each time another 1 % is consumed.
constexpr double PROGRESS_STEP = 0.01;

Answer segment_answer(const RecognisedSegment& segment) {
  Answer words = Answer::array();
  for (const TimedWord& word : segment.words)
    words.push_back(Answer{{"start", word.start}, {"end", word.end}, {"text", word.text}});
  return Answer{{"start", segment.start}, {"end", segment.end}, {"text", segment.text}, {"words", std::move(words)}};
}

// Appends the utterance's segment, if it has spoken words.
void add_utterance(const std::vector<DecodedWord>& decoded, const FillerWords& fillers, Answer& segments) {
  if (std::optional<RecognisedSegment> segment = utterance_segment(decoded, fillers))
    segments.push_back(segment_answer(*segment));
}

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

  if (auto started = decoder->start(); !started) return error_answer(started.error(), "failed");
  Answer segments = Answer::array();
  std::array<std::int16_t, BLOCK_SAMPLES> block{};
  std::uint64_t consumed = 0;
  double reported = 0.0;
  bool speaking = false;
  while (true) {
    std::expected<std::size_t, std::string> got = audio->read(block);
    if (!got) return error_answer(got.error(), "failed");
    if (*got == 0) break;
    if (auto fed = decoder->process(std::span<const std::int16_t>(block.data(), *got)); !fed)
      return error_answer(fed.error(), "failed");
    consumed += *got;
    // An utterance ends where the decoder stops hearing speech.
    const bool hearing = decoder->in_speech();
    if (speaking && !hearing) {
      auto words = decoder->end_utterance(true);
      if (!words) return error_answer(words.error(), "failed");
      add_utterance(*words, fillers, segments);
    }
    speaking = hearing;
    const double share = static_cast<double>(consumed) / static_cast<double>(total);
    if (consumed < total && share - reported >= PROGRESS_STEP) {
      progress.report(1, share);
      reported = share;
    }
  }
  auto words = decoder->end_utterance(false);
  if (!words) return error_answer(words.error(), "failed");
  add_utterance(*words, fillers, segments);
  progress.report(1, 1.0);

  return Answer{{"locale", *locale}, {"audio_secs", duration}, {"segments", std::move(segments)}};
}

}  // namespace tervanholt::speech_bridge
