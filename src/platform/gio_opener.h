#pragma once
// The desktop opener: GIO launches the user's default handler (as xdg-open
// would), and revealing asks the file manager over the session bus
// (org.freedesktop.FileManager1 ShowItems), opening the folder instead when
// no file manager answers.
#include <memory>
#include <optional>
#include <string>

#include "platform/opener.h"

namespace tervanholt::platform {

// `session_bus_address` replaces the session bus of the environment (tests).
std::shared_ptr<Opener> gio_opener(std::optional<std::string> session_bus_address = std::nullopt);

}  // namespace tervanholt::platform
