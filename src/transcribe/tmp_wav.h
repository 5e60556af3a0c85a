#pragma once
// The worker's temporary WAV files in the "tmp" folder of private mode.
#include <filesystem>

namespace tervanholt::transcribe {

// "{uuid}.wav" in `tmp`, with a fresh random UUID (version 4, lower case).
std::filesystem::path new_wav_path(const std::filesystem::path& tmp);

// Deletes every entry of `tmp` whose name has the extension exactly "wav" (a
// name that only begins with a dot has none). Failures to list the folder,
// read an entry or delete one are ignored.
void remove_wav_files(const std::filesystem::path& tmp);

}  // namespace tervanholt::transcribe
