/*
 * Stores opener calls in order and answers each with the scripted failure, or with success. The
 * three operations all go through record, and one mutex guards the list and the failure together.
 */
#include "platform/recording_opener.h"

namespace tervanholt::platform {

OpenerResult RecordingOpener::open_url(const std::string& url) { return record(Call::Kind::OpenUrl, url); }

OpenerResult RecordingOpener::open_path(const std::filesystem::path& path) {
  return record(Call::Kind::OpenPath, path.string());
}

OpenerResult RecordingOpener::reveal(const std::filesystem::path& path) {
  return record(Call::Kind::Reveal, path.string());
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
  // The copy is made under the lock, so later calls do not change what the caller holds.
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingOpener::fail_with(std::optional<OpenerError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

OpenerResult RecordingOpener::record(Call::Kind kind, std::string target) {
  std::lock_guard lock(mutex_);
  calls_.push_back({kind, std::move(target)});
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace tervanholt::platform
