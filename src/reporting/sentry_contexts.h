#pragma once
// The operating-system and device contexts every report carries, from
// os-release and the kernel.
#include "base/json.h"
#include "platform/kernel_info.h"
#include "platform/os_version.h"

namespace tervanholt::app {

// {"os": {...}, "device": {...}}; fields that cannot be read are left out.
base::Json system_contexts(platform::OsReleaseSource& os_release, const platform::KernelInfo& kernel);

}  // namespace tervanholt::app
