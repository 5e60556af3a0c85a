#include "commands/transcribe.h"

#include "transcribe/cancel.h"

namespace tervanholt::commands::transcribe {

CodeResult transcribe_recording(std::string, std::uint32_t, std::optional<std::string>, shell::ProgressChannel) {
  return not_available_code("transcribe_recording");
}
Result private_mode_status() { return not_available("private_mode_status"); }
CodeResult download_speaker_models(shell::ProgressChannel) { return not_available_code("download_speaker_models"); }
CodeResult delete_speaker_models() { return not_available_code("delete_speaker_models"); }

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
