#pragma once
// The command-line tools the word-error-rate comparison runs: opusenc and
// opusdec (opus-tools) and pocketsphinx_continuous (pocketsphinx).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tervanholt::bench {

// Runs `args` (args[0] looked up on PATH) with standard input from /dev/null,
// standard output into `out` (or /dev/null) and standard error discarded.
// True when it exits with 0.
bool run_tool(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& out = std::nullopt);

// Whether `name` is an executable on PATH.
bool have_tool(const std::string& name);

}  // namespace tervanholt::bench
