#pragma once
// An opener that launches nothing and records every call, for shells without
// a desktop (tests). It answers success unless a failure is scripted.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace tervanholt::platform {

class RecordingOpener : public Opener {
 public:
  struct Call {
    enum class Kind { OpenUrl, OpenPath, Reveal };
    Kind kind;
    std::string target;  // the URL, or the path as text
    bool operator==(const Call&) const = default;
  };

  OpenerResult open_url(const std::string& url) override;
  OpenerResult open_path(const std::filesystem::path& path) override;
  OpenerResult reveal(const std::filesystem::path& path) override;

  std::vector<Call> calls() const;
  // Every later call is recorded and then fails with this error (none: succeeds).
  void fail_with(std::optional<OpenerError> error);

 private:
  OpenerResult record(Call::Kind kind, std::string target);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<OpenerError> failure_;
};

}  // namespace tervanholt::platform
