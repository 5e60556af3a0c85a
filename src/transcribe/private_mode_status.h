#pragma once
// The answer to the front end's question whether private mode can run: the
// recogniser's availability, the models' state, free space and the flags.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json.h"
#include "platform/free_space.h"
#include "transcribe/models.h"

namespace tervanholt::transcribe {

struct PrivateModeStatus {
  bool supported = false;
  std::vector<ModelStatus> models;
  bool models_installed = false;
  // Sum of the expected sizes of all models, installed or not.
  std::uint64_t models_bytes = 0;
  // Space available to the user on the models folder's volume; nothing when
  // the folder cannot be created or the volume not queried.
  std::optional<std::uint64_t> free_disk_bytes;
  bool downloading = false;
  bool transcribing = false;
};
// Keys "supported", "models", "modelsInstalled", "modelsBytes",
// "freeDiskBytes" (null when unknown), "downloading", "transcribing".
base::Json to_json(const PrivateModeStatus& status);

// Creates the models folder when it is missing (for the free-space query);
// reads DOWNLOADING and TRANSCRIBING without taking them. Never fails.
PrivateModeStatus private_mode_status(const std::filesystem::path& models, const std::vector<SpeakerModel>& table,
                                      bool supported, platform::FreeSpaceQuery& free_space);

}  // namespace tervanholt::transcribe
