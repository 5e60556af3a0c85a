#pragma once
// The recordings folder's path guards under the recording commands' names.
#include "audio/path_guards.h"

namespace tervanholt::commands::recording {

using audio::ensure_in_recordings_dir;
using audio::ensure_inside_recordings;
using audio::ensure_recording_file_in_recordings_dir;
using audio::has_recording_extension;
using audio::is_deletable_recording;
using audio::quoted_path;
using audio::starts_with_components;

}  // namespace tervanholt::commands::recording
