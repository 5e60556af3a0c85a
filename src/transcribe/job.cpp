/*
 * Carries a transcription job across a process start as command-line arguments. to_args writes the
 * worker switch followed by flag and value pairs, and from_args finds the switch and reads the
 * pairs back, so a new flag has to be added to both. wants_transcribe_worker tests for the same
 * switch without parsing the rest.
 */
#include "transcribe/job.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::transcribe {

namespace {

// One optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // A "+" alone leaves nothing and is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits, so the next multiplication cannot
    // overflow 64 bits however long the text is. 4294967295 passes, 4294967296 does not.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool wants_transcribe_worker(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == WORKER_SWITCH; });
}

std::uint32_t clamp_speakers(std::uint32_t speakers) { return std::clamp(speakers, MIN_SPEAKERS, MAX_SPEAKERS); }

std::vector<std::string> Job::to_args() const {
  std::vector<std::string> args = {std::string(WORKER_SWITCH), "--audio", base::path_text(audio), "--speakers",
                                   std::to_string(speakers)};
  if (locale) {
    args.emplace_back("--locale");
    args.push_back(*locale);
  }
  return args;
}

std::expected<Job, std::string> Job::from_args(std::span<const std::string> args) {
  auto it = std::find(args.begin(), args.end(), WORKER_SWITCH);
  // Without the switch, it stays at the end, no pairs are read and the result is "--audio is
  // required".
  if (it != args.end()) ++it;
  std::optional<std::filesystem::path> audio;
  std::optional<std::string> locale;
  std::uint32_t speakers = 1;
  while (it != args.end()) {
    const std::string& flag = *it++;
    // Comes before the flag is recognised, so an unknown flag in last place also reports a missing
    // value.
    if (it == args.end()) return std::unexpected(fmt::format("{} needs a value", flag));
    // Taken even if it looks like a flag: "--audio --locale" names a file called "--locale".
    const std::string& value = *it++;
    if (flag == "--audio") {
      audio = std::filesystem::path(value);
    } else if (flag == "--locale") {
      locale = value;
    } else if (flag == "--speakers") {
      const auto parsed = parse_u32(value);
      if (!parsed) return std::unexpected(fmt::format("bad --speakers {}", value));
      speakers = *parsed;
    } else {
      return std::unexpected(fmt::format("unknown flag {}", flag));
    }
  }
  if (!audio) return std::unexpected(std::string("--audio is required"));
  return Job{std::move(*audio), std::move(locale), clamp_speakers(speakers)};
}

}  // namespace tervanholt::transcribe
