#pragma once
// CAPTURE_ERRORS: the process-wide queue through which failures of running
// captures reach the front end (polled by "get_capture_error").
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::audio {

class CaptureErrorQueue {
 public:
  static constexpr std::size_t kCapacity = 16;
  // Drops the oldest while 16 or more are queued, then appends.
  void push(std::string text);
  // Removes and returns the oldest text.
  std::optional<std::string> pop();
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
};

// The process-wide queue, created on first use, never destroyed.
CaptureErrorQueue& CAPTURE_ERRORS();

// Logs at warning level, reports at warning level, then queues the text.
void record_capture_error(std::string_view text);
// record_capture_error with the fixed unrecovered-audio text.
void report_unrecovered_audio();
inline constexpr std::string_view kUnrecoveredAudioText =
    "Some recorded audio could not be recovered \xE2\x80\x94 the saved recording may be incomplete.";

}  // namespace tervanholt::audio
