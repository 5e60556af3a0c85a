#pragma once
// PocketSphinx's decoder over the US-English model, fed one whole utterance
// of 16 kHz mono 16-bit samples at a time. Frame N of an utterance (100
// frames per second) is N/100 s after its first sample.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridges/speech_transcribe/sphinx_config.h"

struct ps_decoder_s;

namespace tervanholt::speech_bridge {

inline constexpr int FRAMES_PER_SECOND = 100;

// One entry of the decoder's segment iterator, as it stands (fillers and
// pronunciation marks included).
struct DecodedWord {
  std::string word;
  int start_frame = 0;
  int end_frame = 0;  // inclusive
};

class Decoder {
 public:
  // Loads the model folder (holding "en-us", "en-us.lm.bin" and
  // "cmudict-en-us.dict"). Fails with the library's own reason.
  static std::expected<Decoder, std::string> create(const std::filesystem::path& model_dir);

  // Decodes the samples as one utterance and answers its words.
  std::expected<std::vector<DecodedWord>, std::string> utterance(std::span<const std::int16_t> samples);

 private:
  struct DecoderFree {
    void operator()(ps_decoder_s* decoder) const;
  };
  SphinxConfig config_;
  std::unique_ptr<ps_decoder_s, DecoderFree> decoder_;
};

}  // namespace tervanholt::speech_bridge
