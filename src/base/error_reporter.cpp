/*
 * Keeps the process-wide reporter in a slot guarded by a mutex, starting with one that drops
 * everything. Installing another moves the current one to a list instead of destroying it.
 * RecordingErrorReporter stands apart, appending entries under its own mutex and handing out
 * copies.
 */
#include "base/error_reporter.h"

#include <atomic>

namespace tervanholt::base {

namespace {

class NullReporter : public ErrorReporter {
 public:
  void capture_message(std::string_view, ReportLevel) override {}
  void add_breadcrumb(std::string_view, std::string_view, ReportLevel) override {}
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<ErrorReporter> current = std::make_shared<NullReporter>();
  // Every reporter ever installed stays alive, so a reference handed out is never dangling.
  std::vector<std::shared_ptr<ErrorReporter>> kept;
};

Slot& slot() {
  // Built on first use and never deleted, so reports made during static destruction still find it.
  static auto* s = new Slot;
  return *s;
}

}  // namespace

ErrorReporter& error_reporter() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return *s.current;
}

void set_error_reporter(std::shared_ptr<ErrorReporter> reporter) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.kept.push_back(s.current);
  // A null argument brings back a dropping reporter, so error_reporter() can dereference current
  // without a check.
  s.current = reporter ? std::move(reporter) : std::make_shared<NullReporter>();
}

void RecordingErrorReporter::capture_message(std::string_view message, ReportLevel level) {
  std::lock_guard lock(mutex_);
  messages_.push_back({{}, std::string(message), level});
}

void RecordingErrorReporter::add_breadcrumb(std::string_view category, std::string_view message, ReportLevel level) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back({std::string(category), std::string(message), level});
}

std::vector<RecordingErrorReporter::Entry> RecordingErrorReporter::messages() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller can read it while other threads
  // add entries.
  return messages_;
}

std::vector<RecordingErrorReporter::Entry> RecordingErrorReporter::breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_;
}

}  // namespace tervanholt::base
