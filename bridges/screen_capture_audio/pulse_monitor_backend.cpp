/*
 * Records what the default output plays by reading the monitor source of the sound server's
 * default sink. query_content looks up that source's name, create_stream makes an unconnected
 * stream for it, and start connects the stream; from then on libpulse's event thread brings
 * samples to on_read and state changes to on_state. Queries and streams share one connection,
 * while the watch keeps its own and serves as a second opinion on the default. create_stream opens
 * no connection, so a look-up must have left one behind first.
 */
#include "bridges/screen_capture_audio/pulse_monitor_backend.h"

#include <chrono>
#include <utility>

namespace tervanholt::sc_bridge {

namespace {

// One frame is 2 channels of 4 bytes, so 8 bytes. The fragment size and the frame count derive
// from this, but the literal 32 in on_read does not and has to follow any change of format by
// hand.
constexpr pa_sample_spec kTargetSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
constexpr const char* kClientName = "Tervanholt system audio";
constexpr const char* kWatchClientName = "Tervanholt output watcher";

// One recording. It shares ownership of its connection, so a stream keeps working on the old one
// after the backend has moved to another. Completions are moved out of their fields before they
// are called, so each is answered at most once.
class PulseCaptureStream : public CaptureStream {
 public:
  // Takes over the caller's reference to `stream`. The callbacks carry a bare `this`, which is why
  // the destructor has to clear them; create_stream holds the loop's lock around this call.
  PulseCaptureStream(std::shared_ptr<pulse::Connection> connection, pa_stream* stream, std::string source,
                     BufferOutput output, FailureOutput failed)
      : connection_(std::move(connection)),
        stream_(stream),
        source_(std::move(source)),
        output_(std::move(output)),
        failed_(std::move(failed)) {
    pa_stream_set_state_callback(stream_.get(), on_state, this);
    pa_stream_set_read_callback(stream_.get(), on_read, this);
  }

  // Clearing the callbacks under the lock comes first: the disconnect below would otherwise report
  // to an object being destroyed. A start or stop still waiting for its answer is dropped without
  // one.
  ~PulseCaptureStream() override {
    pulse::Connection::Guard guard(*connection_);
    pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
    const auto state = pa_stream_get_state(stream_.get());
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream_.get());
    // Released here, not with the other members, because those go after the guard has let go of
    // the lock.
    stream_.reset();
  }

  // Success is answered later, by on_state once the stream is ready. Only a request refused on the
  // spot is answered from here, after the guard's scope has ended.
  void start(Completion done) override {
    std::optional<std::string> refused;
    {
      pulse::Connection::Guard guard(*connection_);
      start_done_ = std::move(done);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      // 20,000 microseconds at 48 kHz are 960 frames, which at 8 bytes each makes fragments of
      // 7,680 bytes.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &kTargetSpec));
      // DONT_MOVE makes the stream fail when its device goes away, where the server could
      // otherwise move it to another source unnoticed. ADJUST_LATENCY lets the server tune the
      // device's latency towards the fragment size.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
      if (pa_stream_connect_record(stream_.get(), source_.c_str(), &attr, flags) < 0) {
        refused = connection_->error_text();
        done = std::move(start_done_);
        start_done_ = nullptr;
        report_failure(*refused);
      }
    }
    if (refused && done) done(refused);
  }

  // A stream that is connecting or running is answered by on_state once it has terminated. In the
  // other states nothing is left to end, so the answer comes at once: no error if it never
  // connected or is already over, an error text if it had failed.
  void stop(Completion done) override {
    std::optional<std::string> result;
    bool answer_now = true;
    {
      pulse::Connection::Guard guard(*connection_);
      switch (pa_stream_get_state(stream_.get())) {
        case PA_STREAM_READY:
        case PA_STREAM_CREATING:
          stop_done_ = std::move(done);
          if (pa_stream_disconnect(stream_.get()) < 0) {
            result = connection_->error_text();
            done = std::move(stop_done_);
            stop_done_ = nullptr;
          } else {
            answer_now = false;
          }
          break;
        case PA_STREAM_FAILED:
          result = "the stream had already failed: " + connection_->error_text();
          break;
        case PA_STREAM_UNCONNECTED:
        case PA_STREAM_TERMINATED:
          break;
      }
    }
    if (answer_now && done) done(result);
  }

  // Off the event thread, no on_read is running once this returns, since that needs the lock held
  // here. The state callback stays in place so that a later stop still gets its answer.
  void remove_output() override {
    pulse::Connection::Guard guard(*connection_);
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
    output_ = nullptr;
    failed_ = nullptr;
  }

 private:
  // With the connection's lock held; tells the failure once.
  void report_failure(const std::string& error) {
    if (auto failed = std::exchange(failed_, nullptr)) failed(error);
  }

  // A failure while connecting goes both to the start completion and to failed_. States in
  // between, such as creating, match no branch and answer nobody.
  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    const auto state = pa_stream_get_state(s);
    Completion start_done, stop_done;
    std::optional<std::string> error;
    if (state == PA_STREAM_READY) {
      start_done = std::exchange(self->start_done_, nullptr);
    } else if (state == PA_STREAM_FAILED) {
      error = self->connection_->stream_failure_text("output device");
      start_done = std::exchange(self->start_done_, nullptr);
      stop_done = std::exchange(self->stop_done_, nullptr);
      self->report_failure(*error);
    } else if (state == PA_STREAM_TERMINATED) {
      stop_done = std::exchange(self->stop_done_, nullptr);
    }
    if (start_done) start_done(error);
    if (stop_done) stop_done(error);
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes mean the queue is empty, and then there is nothing to drop. A hole has a length
      // but no data, and must still be dropped below or the loop would meet it again.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data null) carries no samples.
      if (data && self->output_) {
        // `data` is valid only until pa_stream_drop, so the output runs before it. A fragment of
        // 7,680 bytes counts as 960 frames.
        AudioBuffer buffer{data,
                           bytes / pa_frame_size(&kTargetSpec),
                           static_cast<double>(kTargetSpec.rate),
                           kTargetSpec.channels,
                           32,
                           true,
                           false};
        self->output_(buffer);
      }
      pa_stream_drop(s);
    }
  }

  const std::shared_ptr<pulse::Connection> connection_;
  pulse::StreamPtr stream_;
  const std::string source_;
  // Touched only with the connection's lock held.
  BufferOutput output_;
  FailureOutput failed_;
  Completion start_done_;
  Completion stop_done_;
};

}  // namespace

PulseMonitorBackend::PulseMonitorBackend(std::string server) : server_(std::move(server)) {}

// mutex_ stays held while opening, so callers arriving together share one attempt. The order is
// mutex_ first, then the loop's lock.
std::expected<std::shared_ptr<pulse::Connection>, std::string> PulseMonitorBackend::connection() {
  std::lock_guard lock(mutex_);
  if (connection_) {
    pulse::Connection::Guard guard(*connection_);
    if (!connection_->broken()) return connection_;
  }
  connection_.reset();
  auto opened = pulse::Connection::open(kClientName, server_);
  if (!opened) return std::unexpected(opened.error());
  connection_ = std::move(*opened);
  return connection_;
}

void PulseMonitorBackend::query_content(std::function<void(std::expected<std::string, std::string>)> done) {
  {
    std::lock_guard lock(watch_mutex_);
    if (!watch_) watch_ = std::make_unique<pulse::ServerWatch>(kWatchClientName, server_);
  }
  // A connection can outlive its view of the devices: PipeWire's PulseAudio
  // server may go on naming no output, or the old one, to a client of long
  // standing while a new client sees the one plugged in since. A default that
  // cannot be looked up, or that is not the one the watch last saw (it looks
  // over new connections), is therefore asked once more over a new connection.
  for (bool again = true;; again = false) {
    auto c = connection();
    if (!c) return done(std::unexpected(c.error()));
    auto server = pulse::query_server_info(**c);
    if (!server) return done(std::unexpected(server.error()));
    // An empty name means the server has no default sink, which is an answer and not an error.
    std::expected<std::string, std::string> content = std::string();
    if (!server->default_sink.empty()) {
      auto sink = pulse::query_sink_info(**c, server->default_sink);
      if (sink) {
        content = sink->monitor_source;
      } else {
        content = std::unexpected(sink.error());
      }
    }
    // At most two passes. If the look-up says a.monitor and the watch b.monitor, a live connection
    // is replaced and asked again; the second answer stands, even if it is a.monitor once more.
    if (!again || !differs_from_watch(content) || !replace_live(*c)) return done(content);
  }
}

// A watch that has no view yet, or sees no output, cannot contradict a look-up that succeeded. An
// empty look-up against a watched b.monitor does count as different.
bool PulseMonitorBackend::differs_from_watch(const std::expected<std::string, std::string>& content) {
  if (!content) return true;
  const auto watched = current_content();
  return watched && !watched->empty() && *watched != *content;
}

bool PulseMonitorBackend::replace_live(const std::shared_ptr<pulse::Connection>& c) {
  {
    pulse::Connection::Guard guard(*c);
    if (c->broken()) return false;
  }
  std::lock_guard lock(mutex_);
  // Another caller may have put a newer connection in place already; that one is kept, and the
  // next look-up uses it. The loop's lock was released above because connection() takes the two
  // locks in the other order.
  if (connection_ == c) connection_.reset();
  return true;
}

std::expected<std::shared_ptr<CaptureStream>, std::string> PulseMonitorBackend::create_stream(const std::string& source,
                                                                                              BufferOutput output,
                                                                                              FailureOutput failed) {
  // The connection that answered the content query; never reopened here, since
  // the bridge calls this holding its state lock.
  std::shared_ptr<pulse::Connection> c;
  {
    std::lock_guard lock(mutex_);
    c = connection_;
  }
  if (!c) return std::unexpected(std::string("not connected to the sound server"));
  pulse::Connection::Guard guard(*c);
  if (c->broken()) return std::unexpected(c->error_text());
  pa_stream* stream = pa_stream_new(c->context(), kClientName, &kTargetSpec, nullptr);
  if (!stream) return std::unexpected(c->error_text());
  return std::make_shared<PulseCaptureStream>(c, stream, source, std::move(output), std::move(failed));
}

// Having no connection, as before the first query or after replace_live, does not count as a loss.
// The copied pointer keeps the connection alive once mutex_ is released.
std::optional<std::string> PulseMonitorBackend::lost_connection() {
  std::shared_ptr<pulse::Connection> c;
  {
    std::lock_guard lock(mutex_);
    c = connection_;
  }
  if (!c) return std::nullopt;
  pulse::Connection::Guard guard(*c);
  if (!c->broken()) return std::nullopt;
  return c->error_text();
}

// None means the watch has not started or has no full view; an empty string means it sees no
// default output. Reading also marks the view as used, which is what makes the watch look it over
// again.
std::optional<std::string> PulseMonitorBackend::current_content() {
  std::lock_guard lock(watch_mutex_);
  if (!watch_) return std::nullopt;
  auto defaults = watch_->current();
  if (!defaults) return std::nullopt;
  return defaults->output_monitor.value_or(std::string());
}

// Only the server's own "no such entity" counts as gone; a time-out or a lost connection proves
// nothing about the device. The texts are compared because the query reports its errors as text.
// This may open a connection and block.
std::optional<std::string> PulseMonitorBackend::source_gone(const std::string& source) {
  auto c = connection();
  if (!c) return std::nullopt;
  auto info = pulse::query_source_info(**c, source);
  const std::string no_entity = pa_strerror(PA_ERR_NOENTITY);
  if (info || info.error() != no_entity) return std::nullopt;
  return "the output device is no longer available (" + no_entity + ")";
}

}  // namespace tervanholt::sc_bridge
