/*
 * Turns the raw microphone authorization into a PermissionStatus and, while it is undecided, asks
 * and waits for the answer. The request first goes through the plain check, so a decided status
 * returns at once. The answer handler and the waiting loop share a small heap object, because the
 * handler may outlive the wait.
 */
#include "audio/permission.h"

#include <atomic>

namespace tervanholt::audio {

namespace {

class OpenMicrophoneAuthorization : public MicrophoneAuthorization {
 public:
  bool facility_exists() const override { return true; }
  int status() const override { return Authorized; }
  void request_access(std::function<void(bool)> answer) override { answer(true); }
};

}  // namespace

std::shared_ptr<MicrophoneAuthorization> system_microphone_authorization() {
  // The pointer is never freed, so the object stays usable while other statics are destroyed at
  // exit.
  static auto* authorization =
      new std::shared_ptr<MicrophoneAuthorization>(std::make_shared<OpenMicrophoneAuthorization>());
  return *authorization;
}

PermissionStatus check_microphone_permission(const MicrophoneAuthorization& authorization) {
  if (!authorization.facility_exists()) return PermissionStatus::Prompt;
  switch (authorization.status()) {
    case MicrophoneAuthorization::Restricted:
    case MicrophoneAuthorization::Denied:
      return PermissionStatus::Denied;
    case MicrophoneAuthorization::Authorized:
      return PermissionStatus::Granted;
    default:
      return PermissionStatus::Prompt;
  }
}

PermissionStatus request_microphone_permission(MicrophoneAuthorization& authorization, base::Clock& clock) {
  const auto current = check_microphone_permission(authorization);
  if (current != PermissionStatus::Prompt) return current;
  // The check gives Prompt for a missing facility as well as for an undecided user; here the two
  // part, as there is nobody to ask.
  if (!authorization.facility_exists()) return PermissionStatus::Denied;
  // Shared with the answer handler, which may run after this function gave up.
  struct Answer {
    std::atomic<bool> granted{false};
    std::atomic<bool> done{false};
  };
  auto answer = std::make_shared<Answer>();
  authorization.request_access([answer](bool granted) {
    // The value is stored before the flag, so a loop that sees done also sees the right answer.
    answer->granted.store(granted);
    answer->done.store(true);
  });
  const auto started = clock.now();
  for (;;) {
    if (answer->done.load()) return answer->granted.load() ? PermissionStatus::Granted : PermissionStatus::Denied;
    // The answer is looked at before the time, so one that arrives during the last sleep still
    // counts.
    if (clock.now() - started > kPermissionRequestWait) return PermissionStatus::Prompt;
    clock.sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tervanholt::audio
