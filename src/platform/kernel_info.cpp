/*
 * Copies uname's release and machine fields, both empty when it fails.
 */
#include "platform/kernel_info.h"

#include <sys/utsname.h>

namespace tervanholt::platform {

KernelInfo kernel_info() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return {u.release, u.machine};
}

}  // namespace tervanholt::platform
