#pragma once
// This test executable's own worker mode: started by the parent under test
// with the worker switch, it plays the scenario named by the job's locale.
#include <string>

#include "transcribe/transcript.h"

namespace tervanholt::test {

// The transcript the scripted "done" lines carry.
transcribe::LocalTranscript scripted_transcript();

// Runs the scenario and ends the process; never returns.
[[noreturn]] void run_scripted_worker(int argc, char** argv);

// The helper parent of the orphan test: runs one transcription of a child that
// reports its pid as a progress stage and then hangs, printing each stage on
// its own standard output. Never returns.
[[noreturn]] void run_orphan_parent(const std::string& audio);

}  // namespace tervanholt::test
