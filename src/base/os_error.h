#pragma once
#include <string>
#include <system_error>

namespace tervanholt::base {

// "No such file or directory (os error 2)": the system's description of errno
// followed by its number.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

}  // namespace tervanholt::base
