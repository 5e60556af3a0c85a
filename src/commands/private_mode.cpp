#include "commands/private_mode.h"

#include <mutex>

// The speech bridge's availability query. The bridge comes into a process
// with the transcription worker; a process without it has no recogniser.
extern "C" int th_speech_is_available(void) __attribute__((weak));

namespace tervanholt::commands::transcribe {

namespace {

struct Installed {
  std::mutex mutex;
  std::optional<PrivateModeSetup> setup;
};

Installed& installed() {
  static auto* cell = new Installed;
  return *cell;
}

bool speech_bridge_available() { return th_speech_is_available != nullptr && th_speech_is_available() == 1; }

}  // namespace

PrivateModeSetup private_mode_setup() {
  {
    auto& cell = installed();
    std::lock_guard lock(cell.mutex);
    if (cell.setup) return *cell.setup;
  }
  return {tervanholt::transcribe::private_mode_dir(),
          tervanholt::transcribe::SPEAKER_MODELS(),
          platform::mount_table_free_space(),
          base::system_clock(),
          {},
          speech_bridge_available};
}

void set_private_mode_setup(std::optional<PrivateModeSetup> setup) {
  auto& cell = installed();
  std::lock_guard lock(cell.mutex);
  cell.setup = std::move(setup);
}

}  // namespace tervanholt::commands::transcribe
