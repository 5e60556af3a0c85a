#pragma once
// The word-error-rate comparison on Debian's LibriVox clips: the clips joined
// with 1.5 s pauses, encoded to Ogg/Opus at 24 kbit/s by opusenc, then
// transcribed by the program's own path (decode, WAV, speech bridge) and by
// pocketsphinx_continuous on opusdec's 16 kHz decoding of the same file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tervanholt::bench {

struct WerRow {
  std::string pauses;  // "silence", or "dither N" (N the noise's seed)
  double ours = 0;
  // pocketsphinx_continuous with "-fwdflat no", "-fwdflat no -bestpath no"
  // and its defaults, on the same model.
  double ps_fwdflat_no = 0;
  double ps_one_pass = 0;
  double ps_defaults = 0;
  double audio_seconds = 0;
  double ours_seconds = 0;  // decode, WAV and recognition
  double ps_best() const;
};

// The pauses are digital silence with `dither_seed` 0, otherwise ±1 LSB of
// triangular noise from that seed. Files go to `work`; nothing when a tool
// or a step fails (the reason is printed).
std::optional<WerRow> compare_on_librivox(const std::filesystem::path& testdata, const std::filesystem::path& model_dir,
                                          const std::filesystem::path& work, unsigned dither_seed);

}  // namespace tervanholt::bench
