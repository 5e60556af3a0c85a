#pragma once
// What one run of the transcription worker is asked to do, and its command
// line: the parent builds it with to_args, the child reads it with from_args.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::transcribe {

// The worker switch: its presence anywhere among a process's arguments makes
// the process the transcription worker.
inline constexpr std::string_view WORKER_SWITCH = "--transcribe-worker";

// The environment variable through which the parent tells the worker its
// process id, so that the worker can tell whether the process that started it
// is still there.
inline constexpr std::string_view WORKER_PARENT_ENV = "TERVANHOLT_WORKER_PARENT";

// True when any argument, in any position, is exactly the switch, byte for
// byte: another letter case or "--transcribe-worker=x" is not the switch.
// `args` is the whole argument list, program path included. Looks at nothing
// else, so the entry can ask it before anything is set up.
bool wants_transcribe_worker(std::span<const std::string> args);

inline constexpr std::uint32_t MIN_SPEAKERS = 1;
inline constexpr std::uint32_t MAX_SPEAKERS = 10;

// 0 becomes 1, anything above 10 becomes 10.
std::uint32_t clamp_speakers(std::uint32_t speakers);

struct Job {
  std::filesystem::path audio;
  // Absent: the user's current locale.
  std::optional<std::string> locale;
  std::uint32_t speakers = 1;  // 1 to 10

  // "--transcribe-worker", "--audio" path (as UTF-8, invalid sequences
  // replaced), "--speakers" count, and "--locale" text only when a locale is
  // set. The executable is not among them.
  std::vector<std::string> to_args() const;

  // Reads all of a process's arguments: everything up to and including the
  // first "--transcribe-worker" is skipped, the rest are (flag, value) pairs
  // taken unchanged. A later flag replaces an earlier one. Fails with "{flag}
  // needs a value", "bad --speakers {value}" (unsigned 32-bit decimal, one
  // optional "+", digits only), "unknown flag {flag}" or "--audio is
  // required". Speakers default to 1 and are clamped to 1..10.
  static std::expected<Job, std::string> from_args(std::span<const std::string> args);

  bool operator==(const Job&) const = default;
};

}  // namespace tervanholt::transcribe
