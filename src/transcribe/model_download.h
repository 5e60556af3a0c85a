#pragma once
// The download of the speaker models: one model after the other in table
// order, each resumed from its ".partial" file, checked for free space first,
// verified against its digest and then moved to its final name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "platform/free_space.h"
#include "transcribe/error.h"
#include "transcribe/model_http.h"
#include "transcribe/models.h"

namespace tervanholt::transcribe {

// One progress message: bytes of the models finished in this run plus the
// bytes of the current model now in its partial file, of the table's total.
struct ModelDownloadProgress {
  std::string model_id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
// {"modelId", "received", "total"}, in that order.
base::Json to_json(const ModelDownloadProgress& progress);

// What one download works with.
struct DownloadSetup {
  std::filesystem::path models;  // the models folder
  std::vector<SpeakerModel> table;
  std::shared_ptr<platform::FreeSpaceQuery> free_space;
  std::shared_ptr<base::Clock> clock;
  HttpOptions http;
};

// The single download slot. Taking it sets DOWNLOADING (only one taker wins)
// and clears DOWNLOAD_CANCEL, so a cancel sent after the take is never lost;
// a failed take changes nothing. The holder releases it before it answers;
// the destructor releases it at the latest.
class DownloadSlot {
 public:
  static std::optional<DownloadSlot> take();
  DownloadSlot(DownloadSlot&& other) noexcept;
  DownloadSlot& operator=(DownloadSlot&&) = delete;
  ~DownloadSlot();
  void release();

 private:
  DownloadSlot() = default;
  bool held_ = true;
};

// Brings every model of the table to its final name, skipping those already
// complete with the right digest. The caller holds the DownloadSlot; the
// download stops with cancelled once DOWNLOAD_CANCEL is set. Progress goes to
// `progress` on the calling thread. A failure after the client was built
// leaves the "model download failed" breadcrumb with its code.
std::expected<void, TranscribeError> download_models(
    const DownloadSetup& setup, const std::function<void(const ModelDownloadProgress&)>& progress);

}  // namespace tervanholt::transcribe
