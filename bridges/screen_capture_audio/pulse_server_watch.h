#pragma once
// ServerWatch: what the sound server reports as its default devices, kept
// current through a subscription to its server, source and sink events, so a
// read never waits for the server: the default input (the default source,
// unless it is a monitor, which records the speakers) and the source that
// records the default output (the default sink's monitor). While the server
// is out of reach the watch says why, and connects again about once a second.
//
// A connection of long standing can stop hearing of changes (PipeWire's
// PulseAudio server may keep such a client on an old view of the devices), so
// while the defaults are being read the watch asks for them again over a new
// connection every kRecheckInterval; an answer that differs from its view
// counts as the change it missed, and the watch's own connection is replaced.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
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
  // The pause between two fresh looks at the defaults; there is none until
  // current() was called since the last one, so an unread watch costs nothing.
  static constexpr auto kRecheckInterval = std::chrono::seconds(3);

  // Starts watching `server` (empty: libpulse's own lookup, e.g. PULSE_SERVER).
  // Every pause and wait goes by `clock`.
  explicit ServerWatch(std::string client_name, std::string server = {},
                       std::shared_ptr<base::Clock> clock = base::system_clock());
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
  // One connection: watches it until it breaks, the watch stops or its view
  // went stale; true for the last, with the fresh answer already taken.
  bool watch_connection(std::stop_token stop);
  // Asks a new connection for the defaults when the view was read since the
  // last look; true when the answer differs from a view no event changed meanwhile.
  bool view_went_stale(std::stop_token stop);
  // The defaults as a new connection sees them; none when it could not tell.
  std::optional<ServerDefaults> ask_new_connection(std::stop_token stop) const;
  void refresh(pa_context* context);
  static void on_input(pa_context* context, const pa_source_info* info, int eol, void* userdata);
  static void on_output(pa_context* context, const pa_source_info* info, int eol, void* userdata);
  // Lock held. Marks the first answer and wakes wait_first_answer.
  void answered_locked();

  const std::string client_name_;
  const std::string server_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any answered_cv_;
  // Wakes the watcher thread when its connection broke.
  std::condition_variable_any ended_cv_;
  bool connection_ended_ = false;
  mutable bool read_ = false;  // current() was called since the last fresh look
  bool tried_ = false;  // a first answer or refusal came
  bool connected_ = false;
  bool input_known_ = false;
  bool output_known_ = false;
  ServerDefaults defaults_;
  std::optional<std::string> unreachable_;
  std::jthread thread_;
};

}  // namespace tervanholt::pulse
