#pragma once
// The single private-transcription slot: TRANSCRIBING with the running
// transcription's cancel signal in TRANSCRIBE_CANCEL.
#include <memory>
#include <optional>

#include "transcribe/cancel.h"

namespace tervanholt::transcribe {

class TranscribeSlot {
 public:
  // Sets TRANSCRIBING (of concurrent takers exactly one wins) and installs a
  // new cancel signal in TRANSCRIBE_CANCEL, so a cancel sent from then on
  // reaches this transcription. A failed take changes nothing.
  static std::optional<TranscribeSlot> take();

  TranscribeSlot(TranscribeSlot&& other) noexcept;
  TranscribeSlot& operator=(TranscribeSlot&&) = delete;
  ~TranscribeSlot();

  CancelSignal& cancel() const { return *cancel_; }
  // Takes the signal out of TRANSCRIBE_CANCEL (a later cancel does nothing).
  void drop_cancel();
  // drop_cancel, then clears TRANSCRIBING. The destructor releases at the latest.
  void release();

 private:
  explicit TranscribeSlot(std::shared_ptr<CancelSignal> cancel) : cancel_(std::move(cancel)) {}
  std::shared_ptr<CancelSignal> cancel_;
  bool installed_ = true;
  bool held_ = true;
};

}  // namespace tervanholt::transcribe
