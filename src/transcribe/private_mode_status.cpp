/*
 * Collects the models' state, the free space and the two activity flags into one snapshot, and
 * turns such a snapshot into JSON.
 */
#include "transcribe/private_mode_status.h"

#include <algorithm>
#include <system_error>

#include "transcribe/cancel.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

base::Json to_json(const PrivateModeStatus& s) {
  base::Json j = base::Json::object();
  j["supported"] = s.supported;
  base::Json models = base::Json::array();
  for (const auto& m : s.models) models.push_back(to_json(m));
  j["models"] = std::move(models);
  j["modelsInstalled"] = s.models_installed;
  j["modelsBytes"] = s.models_bytes;
  j["freeDiskBytes"] = s.free_disk_bytes ? base::Json(*s.free_disk_bytes) : base::Json(nullptr);
  j["downloading"] = s.downloading;
  j["transcribing"] = s.transcribing;
  return j;
}

PrivateModeStatus private_mode_status(const fs::path& models, const std::vector<SpeakerModel>& table, bool supported,
                                      platform::FreeSpaceQuery& free_space) {
  PrivateModeStatus s;
  s.supported = supported;
  s.models = model_statuses(models, table);
  // True for an empty list as well, so an empty table counts as installed.
  s.models_installed = std::all_of(s.models.begin(), s.models.end(), [](const ModelStatus& m) { return m.installed; });
  s.models_bytes = total_bytes(table);
  // canonical needs an existing path, so the folder is made first. If either step fails,
  // free_disk_bytes stays empty, to_json writes null, and the rest of the status is still filled
  // in.
  if (ensure_private_mode_folder(models)) {
    std::error_code ec;
    const fs::path folder = fs::canonical(models, ec);
    if (!ec) s.free_disk_bytes = free_space.available_bytes(folder);
  }
  // Two separate loads: the flags need not describe the same instant.
  s.downloading = DOWNLOADING().load();
  s.transcribing = TRANSCRIBING().load();
  return s;
}

}  // namespace tervanholt::transcribe
