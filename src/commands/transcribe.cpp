#include "commands/transcribe.h"

#include <memory>

#include "commands/private_mode.h"
#include "transcribe/cancel.h"
#include "transcribe/model_download.h"
#include "transcribe/private_mode_status.h"

namespace tervanholt::commands::transcribe {

namespace {

namespace tr = tervanholt::transcribe;

Json busy() { return tr::TranscribeError::simple(tr::TranscribeError::Kind::Busy).to_json(); }

}  // namespace

CodeResult transcribe_recording(std::string, std::uint32_t, std::optional<std::string>, shell::ProgressChannel) {
  return not_available_code("transcribe_recording");
}
Result private_mode_status() {
  const auto setup = private_mode_setup();
  return tr::to_json(tr::private_mode_status(tr::models_dir(setup.private_mode), setup.models,
                                             setup.speech_available(), *setup.free_space));
}

std::function<CodeResult(shell::ProgressChannel)> download_speaker_models() {
  auto slot = std::make_shared<std::optional<tr::DownloadSlot>>(tr::DownloadSlot::take());
  return [slot](shell::ProgressChannel on_progress) -> CodeResult {
    if (!*slot) return std::unexpected(busy());
    const auto setup = private_mode_setup();
    const tr::DownloadSetup download{tr::models_dir(setup.private_mode), setup.models, setup.free_space, setup.clock,
                                     setup.http};
    auto r = tr::download_models(download, [&](const tr::ModelDownloadProgress& p) {
      // A lost progress message must not stop the download.
      try {
        on_progress.send(tr::to_json(p));
      } catch (...) {
      }
    });
    (*slot)->release();
    if (!r) return std::unexpected(r.error().to_json());
    return Json(nullptr);
  };
}

CodeResult delete_speaker_models() {
  auto& downloading = tr::DOWNLOADING();
  auto& transcribing = tr::TRANSCRIBING();
  if (downloading.exchange(true)) return std::unexpected(busy());
  if (transcribing.exchange(true)) {
    downloading.store(false);
    return std::unexpected(busy());
  }
  struct Release {
    std::atomic<bool>& transcribing;
    std::atomic<bool>& downloading;
    ~Release() {
      transcribing.store(false);
      downloading.store(false);
    }
  };
  std::expected<std::uint64_t, tr::TranscribeError> removed;
  {
    Release release{transcribing, downloading};
    const auto setup = private_mode_setup();
    removed = tr::delete_all(tr::models_dir(setup.private_mode), setup.models);
  }
  if (!removed) return std::unexpected(removed.error().to_json());
  return Json(*removed);
}

Result cancel_transcription() {
  auto& slot = tervanholt::transcribe::TRANSCRIBE_CANCEL();
  std::lock_guard lock(slot.mutex);
  if (slot.signal) slot.signal->notify();
  return Json(nullptr);
}

Result cancel_model_download() {
  tervanholt::transcribe::DOWNLOAD_CANCEL().store(true, std::memory_order_seq_cst);
  return Json(nullptr);
}

}  // namespace tervanholt::commands::transcribe
