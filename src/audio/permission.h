#pragma once
// Microphone permission: what the operating system allows and how to ask.
// Linux has no microphone gate, so the system authorization always answers
// "authorized"; the asking and waiting paths are driven by fakes in tests.
#include <chrono>
#include <functional>
#include <memory>

#include "audio/types.h"
#include "base/clock.h"

namespace tervanholt::audio {

// The operating system's microphone authorization.
class MicrophoneAuthorization {
 public:
  // Raw status: 0 not determined, 1 restricted, 2 denied, 3 authorized.
  enum Status : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

  virtual ~MicrophoneAuthorization() = default;
  // False where the system has no authorization facility at all.
  virtual bool facility_exists() const = 0;
  // Never prompts.
  virtual int status() const = 0;
  // Asks the user; `answer` runs at most once, on any thread, possibly never.
  virtual void request_access(std::function<void(bool granted)> answer) = 0;
};

// The system's authorization: Linux lets every process open its sound sources.
std::shared_ptr<MicrophoneAuthorization> system_microphone_authorization();

// How long request_microphone_permission waits for the user's answer.
inline constexpr auto kPermissionRequestWait = std::chrono::seconds(60);

// Status without prompting: a missing facility answers Prompt; 0 and unknown
// values Prompt, 1 and 2 Denied, 3 Granted.
PermissionStatus check_microphone_permission(const MicrophoneAuthorization& authorization);

// An already decided status is returned without asking. Otherwise asks and
// polls every 100 ms: the answer once given, Prompt when none came within
// 60 s; Denied when the facility does not exist. Never fails.
PermissionStatus request_microphone_permission(MicrophoneAuthorization& authorization, base::Clock& clock);

}  // namespace tervanholt::audio
