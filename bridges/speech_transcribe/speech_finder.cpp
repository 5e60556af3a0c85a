#include "bridges/speech_transcribe/speech_finder.h"

#include <pocketsphinx.h>
#include <sphinxbase/fe.h>

#include <algorithm>
#include <type_traits>

#include "bridges/speech_transcribe/sphinx_log.h"

namespace tervanholt::speech_bridge {
namespace {

static_assert(std::is_same_v<mfcc_t, float>, "the scratch rows are floats");

// Room for what one frame's samples can release at once: the frames kept
// from before the speech, and the frame itself.
constexpr std::size_t SCRATCH_FRAMES = 64;
// The quiet stretch a long span is cut at.
constexpr std::size_t CUT_WINDOW_FRAMES = 10;

}  // namespace

void SpeechFinder::FrontEndFree::operator()(fe_s* fe) const { fe_free(fe); }

std::expected<SpeechFinder, std::string> SpeechFinder::create(const std::filesystem::path& model_dir) {
  capture_sphinx_log();
  take_sphinx_error();
  SpeechFinder finder;
  finder.config_.reset(
      cmd_ln_init(nullptr, ps_args(), TRUE, "-samprate", "16000", "-frate", "100", "-remove_silence", "yes", nullptr));
  if (!finder.config_) return std::unexpected(sphinx_failure("the speech detector's settings were refused"));
  // The model's own front-end settings, as the decoder takes them.
  const std::string params = (model_dir / "en-us" / "feat.params").string();
  if (!cmd_ln_parse_file_r(finder.config_.get(), ps_args(), params.c_str(), FALSE))
    return std::unexpected(sphinx_failure("the speech detector's settings could not be read"));
  finder.fe_.reset(fe_init_auto_r(finder.config_.get()));
  if (!finder.fe_) return std::unexpected(sphinx_failure("the speech detector could not be set up"));
  const auto width = static_cast<std::size_t>(fe_get_output_size(finder.fe_.get()));
  finder.cepstra_.resize(SCRATCH_FRAMES * width);
  for (std::size_t i = 0; i < SCRATCH_FRAMES; ++i) finder.rows_.push_back(finder.cepstra_.data() + i * width);
  fe_start_utt(finder.fe_.get());
  return finder;
}

std::expected<void, std::string> SpeechFinder::feed(std::span<const std::int16_t> samples) {
  // Whole frames, counted from the start of the stream, so that where a span
  // begins and ends does not depend on how the stream was cut into blocks.
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), FRAME_SAMPLES - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (pending_.size() < FRAME_SAMPLES) break;
    auto fed = feed_frame(pending_);
    pending_.clear();
    if (!fed) return fed;
  }
  return {};
}

std::expected<void, std::string> SpeechFinder::feed_frame(std::span<const std::int16_t> frame) {
  const std::int16_t* data = frame.data();
  std::size_t left = frame.size();
  while (left > 0) {
    const std::size_t before = left;
    auto frames = static_cast<int32>(rows_.size());
    if (fe_process_frames(fe_.get(), &data, &left, rows_.data(), &frames, nullptr) < 0)
      return std::unexpected(sphinx_failure("the speech detector failed on the audio"));
    if (left == before && frames == 0) break;  // nothing taken: the rest waits for more samples
  }
  fed_ += frame.size();
  double energy = 0;
  for (const std::int16_t s : frame) energy += static_cast<double>(s) * s;

  const bool hearing = fe_get_vad_state(fe_.get()) != 0;
  if (hearing && !speaking_) {
    start_ = std::max(floor_, fed_ > SPEECH_LEAD_SAMPLES ? fed_ - SPEECH_LEAD_SAMPLES : 0);
    energy_.clear();
  } else if (!hearing && speaking_) {
    spans_.push_back({start_, fed_});
    floor_ = fed_;
  }
  speaking_ = hearing;
  if (speaking_) {
    energy_.push_back({fed_, energy});
    if (fed_ - start_ >= MAX_SPAN_SAMPLES) cut_long_span();
  }
  return {};
}

void SpeechFinder::cut_long_span() {
  // The 100 ms of least energy among the last few seconds; the cut goes in
  // its middle, and the next span goes on from there.
  std::size_t first = energy_.size();
  while (first > 0 && fed_ - energy_[first - 1].end < CUT_SEARCH_SAMPLES) --first;
  std::size_t best = first;
  double best_energy = -1;
  for (std::size_t at = first; at + CUT_WINDOW_FRAMES <= energy_.size(); ++at) {
    double sum = 0;
    for (std::size_t i = at; i < at + CUT_WINDOW_FRAMES; ++i) sum += energy_[i].energy;
    if (best_energy < 0 || sum < best_energy) {
      best_energy = sum;
      best = at;
    }
  }
  const std::size_t cut_frame = std::min(best + CUT_WINDOW_FRAMES / 2, energy_.size() - 1);
  const std::uint64_t cut = energy_[cut_frame].end;
  spans_.push_back({start_, cut});
  start_ = cut;
  floor_ = cut;
  energy_.erase(energy_.begin(), energy_.begin() + static_cast<std::ptrdiff_t>(cut_frame + 1));
}

std::expected<std::vector<SampleSpan>, std::string> SpeechFinder::finish() {
  if (!pending_.empty()) {
    auto fed = feed_frame(pending_);
    pending_.clear();
    if (!fed) return std::unexpected(fed.error());
  }
  if (speaking_) spans_.push_back({start_, fed_});
  speaking_ = false;
  return std::move(spans_);
}

}  // namespace tervanholt::speech_bridge
