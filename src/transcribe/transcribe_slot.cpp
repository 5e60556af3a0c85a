#include "transcribe/transcribe_slot.h"

#include <mutex>
#include <utility>

namespace tervanholt::transcribe {

std::optional<TranscribeSlot> TranscribeSlot::take() {
  if (TRANSCRIBING().exchange(true)) return std::nullopt;
  auto signal = std::make_shared<CancelSignal>();
  {
    auto& slot = TRANSCRIBE_CANCEL();
    std::lock_guard lock(slot.mutex);
    slot.signal = signal;
    // The program is ending: this transcription is cancelled as it begins.
    if (PRIVATE_MODE_CLOSED().load()) signal->notify();
  }
  return TranscribeSlot(std::move(signal));
}

TranscribeSlot::TranscribeSlot(TranscribeSlot&& other) noexcept
    : cancel_(other.cancel_),
      installed_(std::exchange(other.installed_, false)),
      held_(std::exchange(other.held_, false)) {}

TranscribeSlot::~TranscribeSlot() { release(); }

void TranscribeSlot::drop_cancel() {
  if (!std::exchange(installed_, false)) return;
  auto& slot = TRANSCRIBE_CANCEL();
  std::lock_guard lock(slot.mutex);
  // Only ours: the slot holds nothing else while TRANSCRIBING is ours.
  if (slot.signal == cancel_) slot.signal.reset();
}

void TranscribeSlot::release() {
  drop_cancel();
  if (std::exchange(held_, false)) TRANSCRIBING().store(false);
}

}  // namespace tervanholt::transcribe
