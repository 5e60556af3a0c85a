#pragma once
// The check a recording named by the front end passes before it is
// transcribed.
#include <expected>
#include <filesystem>
#include <string_view>

#include "transcribe/error.h"

namespace tervanholt::transcribe {

// Canonicalises both paths (links followed). The file must then lie inside the
// recordings folder (component by component), be a regular file and have the
// extension "ogg" in any letter case (a name that only begins with a dot has
// none). Answers the canonical path; every other outcome, a failure to
// canonicalise either path included, is not_a_recording.
std::expected<std::filesystem::path, TranscribeError> validate_recording(const std::filesystem::path& file,
                                                                         const std::filesystem::path& recordings);

}  // namespace tervanholt::transcribe
