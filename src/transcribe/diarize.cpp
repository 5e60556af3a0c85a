/*
 * Turns a whole recording's samples into speaker turns by driving sherpa-onnx through the function
 * table of a library loaded at run time. Checks that need no library come first, then loading,
 * creating the diarizer, comparing its sample rate, processing, and copying the sorted segments
 * out. The library object, diarizer, result and segment array are held in nested lifetimes: the
 * deleters call through the library's table, so the library has to be declared first and destroyed
 * last.
 */
#include "transcribe/diarize.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"

namespace tervanholt::transcribe {
namespace {

constexpr std::int32_t SAMPLE_RATE = 16000;
constexpr const char* MODELS_NOT_LOADED = "the speaker models could not be loaded";
constexpr const char* DIARIZATION_FAILED = "telling the speakers apart failed";

// The online processors, 4 when the system cannot tell, at most 8.
std::int32_t thread_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A count of 0 or -1 from sysconf gives 4 threads; 6 processors give 6 and 16 give 8.
  return static_cast<std::int32_t>(online <= 0 ? 4 : std::min<long>(online, 8));
}

TranscribeError engine(std::string text) { return TranscribeError::engine(std::move(text)); }

}  // namespace

std::expected<std::vector<SpeakerTurn>, TranscribeError> diarize(std::span<const float> samples,
                                                                 const std::filesystem::path& segmentation_model,
                                                                 const std::filesystem::path& embedding_model,
                                                                 std::uint32_t speakers,
                                                                 const std::filesystem::path& library_dir) {
  // Has to stay ahead of the load, so that a single-speaker job needs neither the library nor the
  // models. assign_speakers labels everything "Speaker 1" when it gets no turns.
  if (speakers <= 1) return std::vector<SpeakerTurn>{};
  // Keeps the narrowing of samples.size() to 32 bits in the process call exact.
  if (samples.size() > MAX_DIARIZE_SAMPLES) return std::unexpected(engine(DIARIZATION_FAILED));

  // A NUL would cut the path short and name another file.
  const std::string segmentation = base::path_text(segmentation_model);
  const std::string embedding = base::path_text(embedding_model);
  if (segmentation.find('\0') != std::string::npos || embedding.find('\0') != std::string::npos)
    return std::unexpected(engine(MODELS_NOT_LOADED));

  std::expected<sherpa::Library, std::string> library = sherpa::Library::load(library_dir);
  if (!library) {
    // The worker's standard error is the parent's log.
    std::fprintf(stderr, "diarize: %s\n", library.error().c_str());
    return std::unexpected(engine(MODELS_NOT_LOADED));
  }
  const sherpa::Api& api = library->api();

  const std::int32_t threads = thread_count();
  // The braces value-initialise the struct, so a field not set below does not reach the library
  // with an indeterminate value.
  sherpa::OfflineSpeakerDiarizationConfig config{};
  // The config borrows these characters, so both path strings must outlive the create call.
  config.segmentation.pyannote.model = segmentation.c_str();
  config.segmentation.pyannote.window_shift_ratio = 0.1f;
  config.segmentation.num_threads = threads;
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding.c_str();
  config.embedding.num_threads = threads;
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  // At least 2 here. With a positive cluster count sherpa-onnx clusters to that number and does
  // not use the threshold below.
  config.clustering.num_clusters = static_cast<std::int32_t>(speakers);
  config.clustering.threshold = 0.5f;
  config.clustering.compute_confidence = 0;
  // In seconds: speech shorter than the first value is discarded, and gaps of one speaker shorter
  // than the second are closed.
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;

  const auto destroy = [&api](const sherpa::OfflineSpeakerDiarization* d) { api.destroy(d); };
  // unique_ptr skips its deleter for null, so a failed create is not passed to destroy.
  std::unique_ptr<const sherpa::OfflineSpeakerDiarization, decltype(destroy)> diarizer(api.create(&config), destroy);
  if (!diarizer) return std::unexpected(engine(MODELS_NOT_LOADED));

  // Nothing here resamples, so a model trained for another rate is refused rather than fed audio
  // at the wrong speed.
  if (const std::int32_t rate = api.sample_rate(diarizer.get()); rate != SAMPLE_RATE)
    return std::unexpected(engine("speaker models expect " + std::to_string(rate) + " Hz audio"));

  const auto destroy_result = [&api](const sherpa::OfflineSpeakerDiarizationResult* r) { api.destroy_result(r); };
  std::unique_ptr<const sherpa::OfflineSpeakerDiarizationResult, decltype(destroy_result)> result(
      api.process(diarizer.get(), samples.data(), static_cast<std::int32_t>(samples.size())), destroy_result);
  if (!result) return std::unexpected(engine(DIARIZATION_FAILED));

  std::vector<SpeakerTurn> turns;
  // No segments is a success with an empty list, not a failure.
  const std::int32_t count = api.num_segments(result.get());
  if (count > 0) {
    const auto destroy_segments = [&api](const sherpa::OfflineSpeakerDiarizationSegment* s) {
      api.destroy_segments(s);
    };
    // One pointer to an array of count elements, released as a whole by a single call.
    std::unique_ptr<const sherpa::OfflineSpeakerDiarizationSegment, decltype(destroy_segments)> sorted(
        api.sort_by_start_time(result.get()), destroy_segments);
    if (sorted) {
      turns.reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) {
        const sherpa::OfflineSpeakerDiarizationSegment& segment = sorted.get()[i];
        // Copied by value because the array is released at the end of this block.
        turns.push_back({static_cast<double>(segment.start), static_cast<double>(segment.end), segment.speaker});
      }
    }
  }
  return turns;
}

}  // namespace tervanholt::transcribe
