#pragma once
// libpulse behind small owners: one connection with its own event thread, and
// bounded waits for the server's answers. Shared by the screen-capture bridge
// and the microphone capture (this library is the lowest one linking libpulse).
//
// Every callback that libpulse runs for a Connection's objects runs on the
// connection's event thread with the loop's lock held; such a callback must
// call wake() after changing anything a waiter checks.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tervanholt::pulse {

using Duration = std::chrono::steady_clock::duration;

// How long one exchange with the server may take before it counts as failed.
inline constexpr Duration kServerTimeout = std::chrono::seconds(5);

class Connection {
 public:
  // Connects to `server` (libpulse's own lookup, e.g. PULSE_SERVER, when
  // empty) without autospawning a daemon. Waits until the context is ready,
  // fails, `timeout` passes or `stop` is requested; the error is a readable text.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& client_name,
                                                                      const std::string& server,
                                                                      Duration timeout = kServerTimeout,
                                                                      std::stop_token stop = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  bool in_event_thread() const;

  // Holds the loop's lock; a no-op on the event thread, which already holds it.
  class Guard {
   public:
    explicit Guard(const Connection& c);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    pa_threaded_mainloop* locked_ = nullptr;
  };

  // With the lock held (Guard) and off the event thread: waits until done()
  // holds, `timeout` passes, `stop` is requested or the connection breaks.
  // Returns done().
  bool wait_locked(const std::function<bool()>& done, Duration timeout, std::stop_token stop = {}) const;

  // Wakes every wait_locked; lock held (any thread) or on the event thread.
  void wake() const;

  // Lock held: the context is no longer usable.
  bool broken() const;
  // Lock held: the library's text for the context's last error.
  std::string error_text() const;
  // Lock held: the text for a stream of this connection that just failed. A
  // stream the server killed, or whose device vanished, lost its device:
  // "the {device} is no longer available ({the server's word})".
  std::string stream_failure_text(std::string_view device) const;

 private:
  Connection() = default;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool is_monitor = false;
};

struct SinkInfo {
  std::string name;
  std::string monitor_source;
};

// Blocking queries (off the event thread, lock not held), each bounded by `timeout`.
std::expected<ServerInfo, std::string> query_server_info(const Connection& c, Duration timeout = kServerTimeout,
                                                         std::stop_token stop = {});
std::expected<SourceInfo, std::string> query_source_info(const Connection& c, const std::string& name,
                                                         Duration timeout = kServerTimeout, std::stop_token stop = {});
std::expected<SinkInfo, std::string> query_sink_info(const Connection& c, const std::string& name,
                                                     Duration timeout = kServerTimeout, std::stop_token stop = {});

// Debug word of a sample format, as a reader of logs expects it: F32, I16, U8...
std::string format_word(pa_sample_format_t format);

}  // namespace tervanholt::pulse
