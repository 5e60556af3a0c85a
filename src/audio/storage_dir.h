#pragma once
#include <filesystem>

namespace tervanholt::audio {

// The recordings folder: $HOME (or "." when HOME is unset or not UTF-8)
// /Library/Application Support/Tervanholt/recordings. Neither creates nor checks it.
std::filesystem::path storage_dir();

}  // namespace tervanholt::audio
