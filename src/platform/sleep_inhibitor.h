#pragma once
// Keeping the machine awake while a recording runs. On Linux the inhibitor is
// a logind "Inhibit" lock held as a file descriptor: closing it releases it.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::platform {

// A held inhibitor: idle display sleep, idle system sleep and system sleep
// stay blocked until this object is destroyed.
class HeldSleepInhibitor {
 public:
  virtual ~HeldSleepInhibitor() = default;
};

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes the inhibitor on behalf of `who`, giving `why` as the reason; the
  // error text says why it could not be taken (no system bus, logind refused).
  virtual std::expected<std::unique_ptr<HeldSleepInhibitor>, std::string> acquire(std::string_view who,
                                                                                  std::string_view why) = 0;
};

// logind over the system bus; `bus_address` replaces the system bus (tests).
std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor(std::optional<std::string> bus_address = std::nullopt);

}  // namespace tervanholt::platform
