#pragma once
// Where the speaker-model commands find the "private-mode" folder, the model
// table, the free-space query, the clock, the HTTP settings and whether the
// speech recogniser is available. The program uses its own; tests install
// theirs.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/free_space.h"
#include "transcribe/model_http.h"
#include "transcribe/models.h"

namespace tervanholt::commands::transcribe {

struct PrivateModeSetup {
  std::filesystem::path private_mode;
  std::vector<tervanholt::transcribe::SpeakerModel> models;
  std::shared_ptr<platform::FreeSpaceQuery> free_space;
  std::shared_ptr<base::Clock> clock;
  tervanholt::transcribe::HttpOptions http;
  std::function<bool()> speech_available;
};

// The installed setup, else the program's own: private_mode_dir() under the
// current HOME, SPEAKER_MODELS, the mount table's free space, the system
// clock, the default HTTP settings and the speech bridge's answer.
PrivateModeSetup private_mode_setup();

// Installs a setup (tests); nothing goes back to the program's own.
void set_private_mode_setup(std::optional<PrivateModeSetup> setup);

}  // namespace tervanholt::commands::transcribe
