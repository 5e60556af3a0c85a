#pragma once
// ServerWatch: what the sound server reports as its default devices, kept
// current through a subscription to its server, source and sink events, so a
// read never waits for the server: the default input (the default source,
// unless it is a monitor, which records the speakers) and the source that
// records the default output (the default sink's monitor). While the server
// is out of reach the watch says why, and connects again about once a second.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bridges/screen_capture_audio/pulse_client.h"

namespace tervanholt::pulse {

struct InputDevice {
  // The server's unique source name: what identifies the device.
  std::string name;
  // Its human-readable description, for logs.
  std::string description;
  bool operator==(const InputDevice&) const = default;
};

struct ServerDefaults {
  // None when the default source is a monitor or there is none.
  std::optional<InputDevice> input;
  // The monitor of the default sink; none without a default sink.
  std::optional<std::string> output_monitor;
  bool operator==(const ServerDefaults&) const = default;
};

class ServerWatch {
 public:
  // The pause before connecting again after the server went away or refused.
  static constexpr auto kReconnectPause = std::chrono::seconds(1);

  // Starts watching `server` (empty: libpulse's own lookup, e.g. PULSE_SERVER).
  explicit ServerWatch(std::string client_name, std::string server = {});
  // Stops watching; joins the watcher thread.
  ~ServerWatch();
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // Waits up to `timeout` until the server first answered, or refused;
  // false when neither happened in time.
  bool wait_first_answer(Duration timeout);

  // The defaults as the server last reported them; none while it is out of
  // reach or has not answered both questions yet.
  std::optional<ServerDefaults> current() const;
  // Why the server is out of reach (its refusal, or how the connection
  // broke); none while it is connected, and before the first try ended.
  std::optional<std::string> unreachable() const;

 private:
  void watch(std::stop_token stop);
  // One connection: watches it until it breaks or the watch stops.
  void watch_connection(std::stop_token stop);
  void refresh(pa_context* context);
  static void on_input(pa_context* context, const pa_source_info* info, int eol, void* userdata);
  static void on_output(pa_context* context, const pa_source_info* info, int eol, void* userdata);
  // Lock held. Marks the first answer and wakes wait_first_answer.
  void answered_locked();

  const std::string client_name_;
  const std::string server_;
  mutable std::mutex mutex_;
  std::condition_variable_any answered_cv_;
  bool tried_ = false;  // a first answer or refusal came
  bool connected_ = false;
  bool input_known_ = false;
  bool output_known_ = false;
  ServerDefaults defaults_;
  std::optional<std::string> unreachable_;
  std::jthread thread_;
};

}  // namespace tervanholt::pulse
