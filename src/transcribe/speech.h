#pragma once
// The native side of the speech bridge: transcribes one WAV file through
// th_speech_transcribe, relays its progress as worker progress lines and
// reads its answer.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transcribe/error.h"
#include "transcribe/speech_result.h"

namespace tervanholt::transcribe {

// What the recogniser heard, and the locale it reports it used.
struct SpeechTranscript {
  std::vector<RawSegment> segments;
  std::string locale;

  bool operator==(const SpeechTranscript&) const = default;
};

// The progress callable the bridge's reports reach: (transcribing, fraction).
using SpeechProgress = std::function<void(bool transcribing, double fraction)>;

// The plain progress function handed to the bridge. `context` is the address
// of a SpeechProgress, called with (stage != 0, fraction); null does nothing.
void progress_trampoline(std::int32_t stage, double fraction, void* context);

// Writes the worker progress line "preparing" (stage 0) or "transcribing"
// with the fraction limited to [0, 1], at once, to `out`.
void on_speech_progress(bool transcribing, double fraction, std::FILE* out = stdout);

// Transcribes the WAV file on the calling thread, which blocks meanwhile;
// `locale` absent means the user's current locale. Progress lines go to
// `out` from the bridge's thread. Fails with unavailable (no recogniser), io
// (a NUL in the path), engine (a NUL in the locale, no answer, an unreadable
// answer, or the bridge's error) or locale_unsupported (its detail the
// identifier the bridge refused).
std::expected<SpeechTranscript, TranscribeError> transcribe_on_device(const std::filesystem::path& wav_path,
                                                                      const std::optional<std::string>& locale,
                                                                      std::FILE* out = stdout);

}  // namespace tervanholt::transcribe
