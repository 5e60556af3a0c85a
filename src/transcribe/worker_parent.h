#pragma once
// The parent's side of one private transcription: starts the worker child,
// relays its progress and log, races its output against the cancel signal,
// and turns what it said and how it ended into the transcript or an error.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>

#include "transcribe/cancel.h"
#include "transcribe/error.h"
#include "transcribe/job.h"
#include "transcribe/transcript.h"
#include "transcribe/worker_message.h"
#include "transcribe/worker_process.h"

namespace tervanholt::transcribe {

// A protocol line longer than this is not a protocol line: the rest of it is
// skipped unread, so a child that never ends a line cannot fill the parent's
// memory. (A four-hour transcript is a few megabytes.)
inline constexpr std::size_t MAX_PROTOCOL_LINE = std::size_t{256} << 20;

struct WorkerLaunch {
  std::filesystem::path executable = SELF_EXE;
  // The worker's "tmp" folder: once the child has been reaped, the WAV files
  // no live job holds (the child's own among them) are deleted, so a killed
  // child leaves none behind.
  std::filesystem::path tmp;
};

// Runs `job` in a worker child and reads its protocol lines until the end of
// its output, then waits for it. Each progress line goes to `progress` at
// once, on the calling thread. The last error or done line is the outcome
// whatever the exit status; without one, engine_crashed with the exit status
// as text. A notification of `cancel` (also one already pending) kills the
// child, even once its output has closed, and answers cancelled. Fails with
// io when the child cannot be started, its output cannot be read or is not
// UTF-8, or the wait fails. The child is always reaped before this returns;
// the calling thread must live until then, since the child is killed when
// the thread that started it ends.
std::expected<LocalTranscript, TranscribeError> run_worker(
    const Job& job, const WorkerLaunch& launch, CancelSignal& cancel,
    const std::function<void(const WorkerMessage::Progress&)>& progress);

}  // namespace tervanholt::transcribe
