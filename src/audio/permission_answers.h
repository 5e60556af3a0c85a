#pragma once
// The permission and capability answers the front end gets, on what the
// capture layer reports: nothing can be recorded without a sound server, and
// the answers say so rather than granting.
#include <string>

#include "audio/capture_factory.h"
#include "audio/types.h"

namespace tervanholt::audio {

// The bridge's permission code as a status: 0 unavailable, 1 denied, 2 granted, else prompt.
PermissionStatus system_audio_status(int bridge_code);

// What is allowed now, without asking anybody: both sources unavailable while
// no sound server can be reached.
PermissionsResult check_permissions(CaptureFactory& captures);

// The capabilities: no source at all, and why, while no sound server can be reached.
RecordingCapabilities capabilities(CaptureFactory& captures);

// The limitation that names the missing sound server and `reason`.
std::string no_sound_server_text(const std::string& reason);

}  // namespace tervanholt::audio
