#include "bridges/speech_transcribe/decoder.h"

#include <pocketsphinx.h>

#include "bridges/speech_transcribe/sphinx_log.h"

namespace tervanholt::speech_bridge {

void Decoder::DecoderFree::operator()(ps_decoder_s* decoder) const { ps_free(decoder); }

std::expected<Decoder, std::string> Decoder::create(const std::filesystem::path& model_dir) {
  capture_sphinx_log();
  take_sphinx_error();
  const std::string hmm = (model_dir / "en-us").string();
  const std::string lm = (model_dir / "en-us.lm.bin").string();
  const std::string dict = (model_dir / "cmudict-en-us.dict").string();
  Decoder decoder;
  // strict: an unknown option is a programming error, reported as a failure.
  // Each utterance is decoded whole, as the model was trained: its cepstral
  // mean from the utterance itself, and every frame of it (the speech finder
  // has already cut away the silence between utterances). Without the second
  // (flat-lexicon) search pass the decoder is about a third faster, and on
  // Debian's test recordings it makes no more errors.
  decoder.config_.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                    dict.c_str(), "-frate", "100", "-samprate", "16000", "-fwdflat", "no",
                                    "-remove_silence", "no", nullptr));
  if (!decoder.config_) return std::unexpected(sphinx_failure("the decoder settings were refused"));
  decoder.decoder_.reset(ps_init(decoder.config_.get()));
  if (!decoder.decoder_) return std::unexpected(sphinx_failure("the decoder could not be set up"));
  return decoder;
}

std::expected<std::vector<DecodedWord>, std::string> Decoder::utterance(std::span<const std::int16_t> samples) {
  if (ps_start_utt(decoder_.get()) < 0) return std::unexpected(sphinx_failure("the decoder could not start"));
  if (!samples.empty() && ps_process_raw(decoder_.get(), samples.data(), samples.size(), FALSE, TRUE) < 0) {
    ps_end_utt(decoder_.get());
    return std::unexpected(sphinx_failure("the decoder failed on the audio"));
  }
  if (ps_end_utt(decoder_.get()) < 0) return std::unexpected(sphinx_failure("the decoder could not finish an utterance"));
  std::vector<DecodedWord> words;
  // The iterator frees itself when it runs out; the owner frees it on an
  // early exit.
  std::unique_ptr<ps_seg_t, decltype(&ps_seg_free)> seg(ps_seg_iter(decoder_.get()), &ps_seg_free);
  while (seg) {
    DecodedWord word;
    const char* text = ps_seg_word(seg.get());
    word.word = text ? text : "";
    ps_seg_frames(seg.get(), &word.start_frame, &word.end_frame);
    words.push_back(std::move(word));
    ps_seg_t* next = ps_seg_next(seg.release());
    seg.reset(next);
  }
  return words;
}

}  // namespace tervanholt::speech_bridge
