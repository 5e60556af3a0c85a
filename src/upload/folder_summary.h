#pragma once
// How many recordings the recordings folder holds and how much space they take.
#include <filesystem>

#include "upload/library_types.h"

namespace tervanholt::upload {

// Counts the regular files directly in the folder (links not followed, names
// beginning with "chunk_" left out) whose extension, without case, is wav,
// mp3, m4a, ogg, aac, mp4, webm or flac, and adds up their sizes. Never
// fails: an unreadable folder counts 0.
RecordingsFolderSummary summarise(const std::filesystem::path& folder);

}  // namespace tervanholt::upload
