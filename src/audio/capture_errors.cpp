/*
 * Keeps the latest capture failures in a bounded queue behind a mutex: recording one logs it,
 * reports it and then queues a copy, and a reader takes them out oldest first, getting nullopt
 * once the queue is empty.
 */
#include "audio/capture_errors.h"

#include "base/error_reporter.h"
#include "base/log.h"

namespace tervanholt::audio {

void CaptureErrorQueue::push(std::string text) {
  std::lock_guard lock(mutex_);
  while (texts_.size() >= kCapacity) texts_.pop_front();
  texts_.push_back(std::move(text));
}

std::optional<std::string> CaptureErrorQueue::pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  auto text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

std::size_t CaptureErrorQueue::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

void CaptureErrorQueue::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

CaptureErrorQueue& CAPTURE_ERRORS() {
  // The pointer is never deleted, so a thread that still records a failure during process exit
  // does not meet a queue already torn down by static destruction.
  static auto* queue = new CaptureErrorQueue;
  return *queue;
}

void record_capture_error(std::string_view text) {
  base::logger("tervanholt_lib::audio").warn("Capture error recorded: {}", text);
  base::error_reporter().capture_message(text, base::ReportLevel::Warning);
  CAPTURE_ERRORS().push(std::string(text));
}

void report_unrecovered_audio() { record_capture_error(kUnrecoveredAudioText); }

}  // namespace tervanholt::audio
