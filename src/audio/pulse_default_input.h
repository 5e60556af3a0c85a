#pragma once
// The system's default input device, as the drain thread's device-change
// check reads it. PulseDefaultInput keeps it current through a subscription to
// the sound server's source and server events, so a read never waits for the
// server. A monitor source (the speakers' output) is not an input device.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridges/screen_capture_audio/pulse_client.h"

namespace tervanholt::audio {

struct InputDevice {
  // The server's unique source name: what identifies the device.
  std::string name;
  // Its human-readable description, for logs.
  std::string description;
  bool operator==(const InputDevice&) const = default;
};

// For the drain thread's device-change check: read current() at thread start
// and about once a second; a read with a value whose name differs from the
// remembered one (or the first value after none) is a change. A read without
// a value changes nothing.
class DefaultInputDevice {
 public:
  virtual ~DefaultInputDevice() = default;
  // The current default input device; nullopt when there is none (only
  // monitors, nothing set) or the server is unreachable. Never blocks long.
  virtual std::optional<InputDevice> current() = 0;
};

class PulseDefaultInput : public DefaultInputDevice {
 public:
  // How long the constructor waits for the first answer, and the pause before
  // connecting again after the server went away.
  static constexpr auto kFirstAnswerWait = std::chrono::seconds(2);
  static constexpr auto kReconnectPause = std::chrono::seconds(1);

  // Starts watching `server` (empty: libpulse's own lookup) and waits up to
  // kFirstAnswerWait for the first answer, so that an early current() is right.
  explicit PulseDefaultInput(std::string server = {});
  // Stops watching; joins the watcher thread.
  ~PulseDefaultInput() override;

  std::optional<InputDevice> current() override;

 private:
  void watch(std::stop_token stop);
  void refresh(pa_context* context);
  static void on_server_info(pa_context* context, const pa_server_info* info, void* userdata);
  static void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* userdata);
  void publish(std::optional<InputDevice> device);

  const std::string server_;
  std::mutex mutex_;
  std::condition_variable_any answered_cv_;
  bool answered_ = false;
  std::optional<InputDevice> device_;
  // Set while a connection is live (event-thread use only).
  pulse::Connection* connection_ = nullptr;
  std::jthread thread_;
};

}  // namespace tervanholt::audio
