#pragma once
// The transcription worker child: one job from its command line to the done
// or error line on the protocol stream.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcribe/diarize.h"
#include "transcribe/error.h"
#include "transcribe/models.h"
#include "transcribe/speech.h"

namespace tervanholt::transcribe {

// What a worker run works with. The program uses its own; tests script the
// recogniser and the diarizer.
struct WorkerSetup {
  std::filesystem::path private_mode;
  std::vector<SpeakerModel> models;  // segmentation first, then embedding
  std::function<bool()> speech_available;
  // Transcribes the WAV file, writing its progress lines to the stream.
  std::function<std::expected<SpeechTranscript, TranscribeError>(
      const std::filesystem::path& wav, const std::optional<std::string>& locale, std::FILE* out)>
      transcribe;
  std::function<std::expected<std::vector<SpeakerTurn>, TranscribeError>(
      std::span<const float> samples, const std::filesystem::path& segmentation,
      const std::filesystem::path& embedding, std::uint32_t speakers)>
      diarize;

  // private_mode_dir() under the current HOME, SPEAKER_MODELS(), the speech
  // bridge and sherpa-onnx from the build's folder.
  static WorkerSetup program();
};

// Runs the job that all of a process's `args` describe and writes its lines
// on `out`: the arguments; the recogniser's availability; with 2 or more
// speakers both models verified (size and digest) before any audio is read;
// "decoding" 0; the whole file read and decoded; "decoding" 1; WAV files left
// in "tmp" deleted and a fresh one written; the recogniser on it; the WAV
// deleted again whatever happened; with 2 or more speakers "speakers" 0, the
// diarizer, "speakers" 1; the merged transcript as the done line. Returns the
// exit code: 0 after the done line, 1 after an error line (the case's detail,
// or its sentence when it has none), 2 after the "engine" error line of
// unreadable arguments.
int run_from_args(std::span<const std::string> args, const WorkerSetup& setup, std::FILE* out);

}  // namespace tervanholt::transcribe
