#pragma once
// The error-reporting client as the rest of the program sees it. The real
// client is installed at start-up; until then (and in tests) reports go to a
// reporter that drops them.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::base {

enum class ReportLevel { Debug, Info, Warning, Error, Fatal };

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void capture_message(std::string_view message, ReportLevel level) = 0;
  virtual void add_breadcrumb(std::string_view category, std::string_view message, ReportLevel level) = 0;
};

// The process-wide reporter; never null.
ErrorReporter& error_reporter();
// Replaces the process-wide reporter (start-up, tests). The old one stays alive.
void set_error_reporter(std::shared_ptr<ErrorReporter> reporter);

// A reporter that keeps what it was given (tests).
class RecordingErrorReporter : public ErrorReporter {
 public:
  struct Entry {
    std::string category;  // empty for messages
    std::string message;
    ReportLevel level;
  };
  void capture_message(std::string_view message, ReportLevel level) override;
  void add_breadcrumb(std::string_view category, std::string_view message, ReportLevel level) override;
  std::vector<Entry> messages() const;
  std::vector<Entry> breadcrumbs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> messages_;
  std::vector<Entry> breadcrumbs_;
};

}  // namespace tervanholt::base
