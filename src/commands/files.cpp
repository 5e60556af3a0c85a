#include "commands/files.h"

namespace tervanholt::commands::files {

Result save_download(App, std::string, std::vector<std::uint8_t>) { return not_available("save_download"); }

}  // namespace tervanholt::commands::files
