#pragma once
// The start of the transcription worker child, before any work.
#include <cstdio>

namespace tervanholt::transcribe {

// Makes this process the worker: it is killed when the thread that started it
// ends, and it gives up at once when the process named by WORKER_PARENT_ENV
// (when set) is no longer its parent. Standard output becomes the protocol
// stream alone: the answer writes on a private duplicate of descriptor 1
// (close-on-exec), and descriptor 1 then points at standard error, so what any
// library prints lands in the log. Call it before any library is loaded or
// used. The protocol stream, or null when the parent is already gone.
std::FILE* become_worker();

// The program's worker mode: become_worker, run_from_args over all the
// arguments with the program's own setup, then ends the process with its
// exit code (1 when the parent is already gone) without running static
// destructors.
[[noreturn]] void worker_main(int argc, char** argv);

}  // namespace tervanholt::transcribe
