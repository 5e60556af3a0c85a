#pragma once
// The JSON-lines front of the real executable (TERVANHOLT_SHELL=headless).
//   in:  {"id": 7, "cmd": "get_status", "args": {...}, "window": "main"}
//   out: {"id": 7, "ok": V} | {"id": 7, "err": V} | {"id": 7, "bytes": "BASE64"}
//        {"event": NAME, "payload": V} | {"channel": N, "message": V}
// One writer owns the protocol stream, a duplicate of fd 1 taken at start;
// fd 1 then points to standard error so no library output can corrupt it.
#include <cstddef>
#include <functional>
#include <memory>

#include "shell/shell_core.h"

namespace tervanholt::shell {

// A request line longer than this is skipped and answered with an error
// (a byte array of a few tens of megabytes still fits).
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{256} << 20;

// Takes over fd 1 and runs the front on the calling thread (which becomes the
// main thread) until end of input and every answer is written, or until the
// program is asked to end (the shell core's exit_request() then says how; for
// a restart fd 1 is the protocol stream again; input sent after the request
// may already have been read by the ending program and is then lost). `setup`
// runs on the main thread before the first invocation with the shell core;
// `input_ended` runs there once at the end of input, after every invocation
// read before it was dispatched and before the front waits for their answers.
// Returns the exit code.
int run_jsonl_front(IpcHandler handler, std::function<void(const std::shared_ptr<ShellCore>&)> setup,
                    std::function<void(const std::shared_ptr<ShellCore>&)> input_ended = {});

}  // namespace tervanholt::shell
