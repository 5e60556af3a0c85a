#pragma once
// Process-wide cancellation of the private transcription and the model download.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "base/fd.h"

namespace tervanholt::transcribe {

// A cancel signal that keeps one pending notification: a notify while nobody
// waits is consumed by the next wait; a second notify before that adds nothing.
// A pending notification also shows as a readable descriptor, so a wait on
// pipes can race it with poll.
class CancelSignal {
 public:
  CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void notify();
  // Consumes a pending notification without waiting.
  bool try_consume();
  // Waits for a notification until the deadline or stop; true when one was consumed.
  bool wait_until(base::Clock& clock, base::Clock::MonoTime deadline, std::stop_token stop = {});
  // Readable (POLLIN) while a notification is pending; -1 when the system
  // had no descriptor to give. Consume through try_consume, never by reading.
  int fd() const { return event_.get(); }

 private:
  void clear_event();

  base::UniqueFd event_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// The slot holding the running transcription's cancel signal, or nothing.
struct TranscribeCancelSlot {
  std::mutex mutex;
  std::shared_ptr<CancelSignal> signal;
};
TranscribeCancelSlot& TRANSCRIBE_CANCEL();

// Set by "cancel_model_download", cleared when a download starts.
std::atomic<bool>& DOWNLOAD_CANCEL();

// Single-flight flags, taken by exchanging them to true so that only one
// caller wins. DOWNLOADING: a model download runs, or the models are being
// deleted. TRANSCRIBING: a private transcription runs, or the models are
// being deleted.
std::atomic<bool>& DOWNLOADING();
std::atomic<bool>& TRANSCRIBING();

// The program is ending: cancels the running transcription (its worker is
// killed and its WAV file removed) and the running model download (its
// ".partial" file stays for the next download to resume), and sets
// PRIVATE_MODE_CLOSED, so that a transcription or download that starts from
// now on is cancelled as it begins (a command already on its way cannot start
// work that nobody waits for). Callable from any thread.
void cancel_for_exit();
// Set by cancel_for_exit and never cleared by the program; tests clear it.
std::atomic<bool>& PRIVATE_MODE_CLOSED();

// Milliseconds; above 0, a model download is cancelled once its server has
// sent nothing for that long. The end of the program's input sets it: a
// download that still receives goes on, one from a server that went silent is
// not waited for. 0 (the start value) turns it off; tests reset it.
std::atomic<std::int64_t>& DOWNLOAD_STALL_LIMIT_MS();

}  // namespace tervanholt::transcribe
