#ifndef TERVANHOLT_TH_SPEECH_H
#define TERVANHOLT_TH_SPEECH_H
/* The speech bridge: turns one audio file into timed text with the device's
 * own speech recogniser (on Linux PocketSphinx with its US-English model).
 * Plain functions only; no object or exception crosses this boundary. Texts
 * are NUL-terminated UTF-8. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TH_SPEECH_EXPORT __attribute__((visibility("default")))
#else
#define TH_SPEECH_EXPORT
#endif

/* Stage 0 = preparing (locale and speech model), 1 = transcribing; fraction
 * in [0, 1]. Called on a thread of the bridge's own, never on the caller's,
 * and only while th_speech_transcribe runs. */
typedef void (*th_speech_progress)(int32_t stage, double fraction, void* context);

/* 1 when the speech model is installed, otherwise 0. */
TH_SPEECH_EXPORT int32_t th_speech_is_available(void);

/* Transcribes the audio file (16 kHz mono 16-bit PCM WAV) and answers one JSON
 * object, allocated with malloc:
 *   {"locale": "en-US", "audio_secs": s, "segments": [{"start", "end",
 *    "text", "words": [{"start", "end", "text"}]}]}
 * or {"error": sentence, "code": "failed" | "unavailable" |
 *     "locale_unsupported" | "model_unavailable"}; with "locale_unsupported"
 * also "locale": the identifier that cannot be transcribed.
 * A null or empty locale means the user's current locale (LC_ALL,
 * LC_MESSAGES, LANG). Blocks until the transcription has finished or failed;
 * progress may be null. Returns null only when the answer cannot be
 * allocated. Release the answer with th_speech_free. */
TH_SPEECH_EXPORT char* th_speech_transcribe(const char* audio_path, const char* locale, th_speech_progress progress,
                                            void* context);

/* Releases an answer of th_speech_transcribe; null is accepted. */
TH_SPEECH_EXPORT void th_speech_free(char* answer);

#ifdef __cplusplus
}
#endif

#endif
