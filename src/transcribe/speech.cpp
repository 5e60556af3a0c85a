/*
 * Transcribes a recording through the speech bridge and turns its answer into a transcript or a
 * typed error. transcribe_on_device checks availability and its arguments, then makes one call
 * into the bridge, during which progress comes back through progress_trampoline to
 * on_speech_progress and is written to `out` as worker messages. The answer's text is then parsed,
 * and an error in it is mapped by its code.
 */
#include "transcribe/speech.h"

#include <memory>
#include <string_view>

#include "base/json.h"
#include "bridges/speech_transcribe/th_speech.h"
#include "transcribe/worker_message.h"

namespace tervanholt::transcribe {
namespace {

using Kind = TranscribeError::Kind;

// Stands in for the identifier when the bridge names none.
constexpr std::string_view UNNAMED_LOCALE = "that language";

// The answer is the bridge's allocation, so it goes back to the bridge's own release function
// rather than to delete.
struct AnswerFree {
  void operator()(char* answer) const { th_speech_free(answer); }
};

}  // namespace

void progress_trampoline(std::int32_t stage, double fraction, void* context) {
  // The context must point to a SpeechProgress, as the cast cannot check it; any stage other than
  // 0 counts as transcribing.
  if (!context) return;
  (*static_cast<const SpeechProgress*>(context))(stage != 0, fraction);
}

void on_speech_progress(bool transcribing, double fraction, std::FILE* out) {
  // Keeps slight overshoot out of the messages: 1.02 is reported as 1.
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  write_worker_message(WorkerMessage::progress(transcribing ? "transcribing" : "preparing", fraction), out);
}

std::expected<SpeechTranscript, TranscribeError> transcribe_on_device(const std::filesystem::path& wav_path,
                                                                      const std::optional<std::string>& locale,
                                                                      std::FILE* out) {
  if (th_speech_is_available() != 1) return std::unexpected(TranscribeError::simple(Kind::Unavailable));

  const std::string path = base::path_text(wav_path);
  // The bridge gets a C string, which would end at the NUL and name another file. The locale is
  // checked for the same reason.
  if (path.find('\0') != std::string::npos) return std::unexpected(TranscribeError::io("audio path contains a NUL byte"));
  if (locale && locale->find('\0') != std::string::npos)
    return std::unexpected(TranscribeError::engine("locale contains a NUL byte"));

  // Declared as SpeechProgress, not auto, because the trampoline casts the context back to exactly
  // that type.
  const SpeechProgress progress = [out](bool transcribing, double fraction) {
    on_speech_progress(transcribing, fraction, out);
  };
  std::string text;
  {
    // The bridge calls `progress` only while this call runs.
    const std::unique_ptr<char, AnswerFree> answer(
        th_speech_transcribe(path.c_str(), locale ? locale->c_str() : nullptr, &progress_trampoline,
                             const_cast<SpeechProgress*>(&progress)));
    if (!answer) return std::unexpected(TranscribeError::engine("the speech engine returned nothing"));
    // Copied out, because the answer is freed at the end of this block.
    text = base::lossy_utf8(answer.get());
  }

  std::expected<BridgeResult, std::string> result = read_bridge_result(text);
  if (!result) return std::unexpected(TranscribeError::engine("unreadable engine output: " + result.error()));
  if (result->error) {
    // The case words its own sentence around the identifier; the bridge's
    // sentence would come out wrapped twice.
    if (result->code == "locale_unsupported")
      return std::unexpected(TranscribeError::with_detail(
          Kind::LocaleUnsupported, result->locale.empty() ? std::string(UNNAMED_LOCALE) : std::move(result->locale)));
    if (result->code == "unavailable") return std::unexpected(TranscribeError::simple(Kind::Unavailable));
    // Any other code keeps the bridge's own sentence as an engine error.
    return std::unexpected(TranscribeError::engine(std::move(*result->error)));
  }
  return SpeechTranscript{std::move(result->segments), std::move(result->locale)};
}

}  // namespace tervanholt::transcribe
