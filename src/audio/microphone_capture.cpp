#include "audio/microphone_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "audio/capture_errors.h"
#include "audio/conversions.h"
#include "base/log.h"
#include "bridges/screen_capture_audio/pulse_client.h"

namespace tervanholt::audio {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::audio::macos"); }

constexpr const char* kClientName = "Tervanholt microphone";
constexpr const char* kNoDevice = "No default audio input device found";

// What the stream's callbacks share with the capture thread. Lives until the
// thread has removed the callbacks; the loop's lock guards the plain fields.
struct StreamState {
  std::shared_ptr<std::atomic<bool>> running;
  std::atomic<bool> first_call{false};
  std::shared_ptr<MicrophoneCapture::SinkCell> sink;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  // Set once the stream was ready: a failure after that is a stream error.
  bool started = false;
  // The stream failed after it was ready, with this text from the server.
  bool failed = false;
  std::string failure_text;
  const pulse::Connection* connection = nullptr;
};

std::string stream_error_text(const pulse::Connection& c) {
  const int err = pa_context_errno(c.context());
  if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY) {
    return fmt::format("the input device is no longer available ({})", pa_strerror(err));
  }
  return c.error_text();
}

void on_stream_state(pa_stream* s, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  if (pa_stream_get_state(s) == PA_STREAM_FAILED && state->started && !state->failed) {
    // Whether the device or the whole server went away is decided by the
    // capture thread, which gives the connection a moment to break too.
    state->failed = true;
    state->failure_text = stream_error_text(*state->connection);
  }
  state->connection->wake();
}

void on_input_data(pa_stream* s, std::size_t, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data && state->running->load()) {
      if (!state->first_call.exchange(true)) {
        log().info("First input buffer: {} samples, {} channel(s)", bytes / sizeof(float), state->channels);
      }
      std::vector<float> samples(bytes / sizeof(float));
      std::memcpy(samples.data(), data, samples.size() * sizeof(float));
      auto stereo = microphone_samples_to_stereo_48k(samples, state->channels, state->rate);
      std::lock_guard lock(state->sink->mutex);
      if (state->sink->sink) state->sink->sink(stereo);
    }
    pa_stream_drop(s);
  }
}

// How one connection to the sound server ended.
enum class Ended { Stopped, ServerLost };

// Why a connection could not be made to record.
struct Failure {
  RecordingError error;
  // The server was out of reach (or went away while setting up): worth trying again.
  bool server = false;
};

// Tells the outage sink when the server went out of reach or is back.
void report_outage(MicrophoneCapture::SinkCell& sink, bool out_of_reach) {
  std::lock_guard lock(sink.mutex);
  if (sink.out_of_reach == out_of_reach) return;
  sink.out_of_reach = out_of_reach;
  if (sink.outage) sink.outage(out_of_reach);
}

// One connection: opens the default input device and records it until the
// capture stops (Stopped) or the server goes away (ServerLost, with `lost`
// set to the server's text).
std::expected<Ended, Failure> record_connection(const std::string& server, std::stop_token stop,
                                                const std::shared_ptr<std::atomic<bool>>& running,
                                                const std::shared_ptr<MicrophoneCapture::SinkCell>& sink,
                                                std::string& lost) {
  auto connection = pulse::Connection::open(kClientName, server, pulse::kServerTimeout, stop);
  if (!connection) {
    if (stop.stop_requested()) return Ended::Stopped;
    return std::unexpected(Failure{
        RecordingError::initialization(fmt::format("Cannot connect to the sound server: {}", connection.error())),
        true});
  }
  auto& c = **connection;
  auto broken = [&] {
    pulse::Connection::Guard guard(c);
    return c.broken();
  };
  auto server_info = pulse::query_server_info(c, pulse::kServerTimeout, stop);
  if (!server_info) {
    if (stop.stop_requested()) return Ended::Stopped;
    return std::unexpected(Failure{
        RecordingError::initialization(fmt::format("Cannot connect to the sound server: {}", server_info.error())),
        true});
  }
  if (server_info->default_source.empty()) return std::unexpected(Failure{RecordingError::initialization(kNoDevice)});
  auto source = pulse::query_source_info(c, server_info->default_source, pulse::kServerTimeout, stop);
  if (!source) {
    if (stop.stop_requested()) return Ended::Stopped;
    return std::unexpected(Failure{
        RecordingError::initialization(fmt::format("Failed to get input config: {}", source.error())), broken()});
  }
  // A monitor records the speakers, not a microphone.
  if (source->is_monitor) return std::unexpected(Failure{RecordingError::initialization(kNoDevice)});
  log().info("'{}'", source->description.empty() ? source->name : source->description);

  auto state = std::make_unique<StreamState>();
  state->running = running;
  state->sink = sink;
  state->channels = std::clamp<std::uint32_t>(source->spec.channels, 1, 2);
  state->rate = MicrophoneCapture::kSampleRate;
  state->connection = &c;
  log().info("Input config: {} Hz, {} channel(s), {}; delivered as F32, {} channel(s) at {} Hz", source->spec.rate,
             static_cast<unsigned>(source->spec.channels), pulse::format_word(source->spec.format), state->channels,
             state->rate);

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, state->rate, static_cast<std::uint8_t>(state->channels)};
  // The stream goes (on every way out) while the loop's lock is still held.
  pulse::Connection::Guard guard(c);
  pulse::StreamPtr stream;
  auto unhook = [&] {
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
  };
  stream.reset(pa_stream_new(c.context(), kClientName, &spec, nullptr));
  if (!stream) {
    return std::unexpected(Failure{
        RecordingError::initialization(fmt::format("Failed to build input stream: {}", c.error_text())), c.broken()});
  }
  pa_stream_set_state_callback(stream.get(), on_stream_state, state.get());
  pa_stream_set_read_callback(stream.get(), on_input_data, state.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  auto start_failed = [&](std::string why) {
    const bool server_gone = c.broken();
    unhook();
    stream.reset();
    return std::unexpected(
        Failure{RecordingError::failed(fmt::format("Failed to start input stream: {}", why)), server_gone});
  };
  if (pa_stream_connect_record(stream.get(), source->name.c_str(), &attr, flags) < 0) {
    return start_failed(c.error_text());
  }
  const bool settled = c.wait_locked(
      [&] {
        const auto st = pa_stream_get_state(stream.get());
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      },
      pulse::kServerTimeout, stop);
  if (!settled || pa_stream_get_state(stream.get()) != PA_STREAM_READY) {
    if (stop.stop_requested()) {
      if (pa_stream_get_state(stream.get()) == PA_STREAM_CREATING) pa_stream_disconnect(stream.get());
      unhook();
      return Ended::Stopped;
    }
    const auto why = !settled ? std::string("the sound server did not answer in time") : c.error_text();
    if (pa_stream_get_state(stream.get()) == PA_STREAM_CREATING) pa_stream_disconnect(stream.get());
    return start_failed(why);
  }
  state->started = true;
  // Audio flows from here on (no buffer arrives while this thread holds the
  // loop's lock, so the outage ends before it).
  report_outage(*sink, false);
  log().info("Input stream started on '{}'", source->name);

  // stop() clears the flag and requests the stop, which ends this wait; so
  // does a broken connection.
  const auto stopping = [&] { return !running->load() || stop.stop_requested(); };
  bool device_lost = false;
  while (!stopping() && !c.broken()) {
    c.wait_locked([&] { return stopping() || (state->failed && !device_lost); }, pulse::Duration::max(), stop);
    if (state->failed && !device_lost && !stopping() && !c.broken()) {
      // A server that shuts down removes its devices before it closes its
      // connections: only a connection that stays up means the device is gone.
      c.wait_locked(stopping, MicrophoneCapture::kServerLossGrace, stop);
      if (stopping() || c.broken()) break;
      device_lost = true;
      log().error("PulseAudio microphone stream error: {}", state->failure_text);
      record_capture_error(fmt::format("Microphone stream error: {}", state->failure_text));
      // Nothing more arrives from this stream; the capture waits for its stop
      // (or for the server to go away, after which it records again).
    }
  }
  const bool server_lost = !stopping() && c.broken();
  if (server_lost) lost = c.error_text();
  unhook();
  if (pa_stream_get_state(stream.get()) == PA_STREAM_READY) pa_stream_disconnect(stream.get());
  stream.reset();
  log().info("Input stream stopped");
  return server_lost ? Ended::ServerLost : Ended::Stopped;
}

// The capture thread: records over one connection after another while the
// capture runs. A failure to reach the server, or its loss, queues one
// capture error per outage and tells the outage sink; the capture then tries
// again about once a second. Any other failure of the first
// connection ends the thread after its capture error, as the device rules
// leave nothing to try; after an outage such failures are tried again quietly
// (a restarted server may bring its devices a moment later).
void microphone_capture_thread(const std::string& server, base::Clock& clock, std::stop_token stop,
                               std::shared_ptr<std::atomic<bool>> running,
                               std::shared_ptr<MicrophoneCapture::SinkCell> sink) {
  const auto stopping = [&] { return !running->load() || stop.stop_requested(); };
  bool outage = false;    // a server outage is under way
  bool reported = false;  // its capture error is queued
  while (!stopping()) {
    const auto attempt = clock.now();
    std::string lost;
    auto ended = record_connection(server, stop, running, sink, lost);
    if (ended && *ended == Ended::Stopped) break;
    if (ended) {
      // Recorded until the server went away: a new outage.
      const auto error = RecordingError::failed(fmt::format("Lost the connection to the sound server: {}", lost));
      log().error("PulseAudio microphone capture error: {}", error.debug());
      record_capture_error(fmt::format("Microphone capture failed: {}", error.debug()));
      outage = reported = true;
      report_outage(*sink, true);
    } else if (ended.error().server || outage) {
      if (!reported) {
        log().error("PulseAudio microphone capture error: {}", ended.error().error.debug());
        record_capture_error(fmt::format("Microphone capture failed: {}", ended.error().error.debug()));
        reported = true;
      } else {
        log().info("PulseAudio: microphone not back yet: {}", ended.error().error.debug());
      }
      outage = true;
      report_outage(*sink, true);
    } else {
      log().error("PulseAudio microphone capture error: {}", ended.error().error.debug());
      record_capture_error(fmt::format("Microphone capture failed: {}", ended.error().error.debug()));
      return;
    }
    // Another try about once a second.
    clock.sleep_until(attempt + MicrophoneCapture::kReconnectInterval, stop);
  }
}

}  // namespace

std::vector<float> microphone_samples_to_stereo_48k(std::span<const float> samples, std::uint32_t channels,
                                                    std::uint32_t rate) {
  if (channels == 1) return resample_to_48k(mono_to_stereo(samples), rate);
  if (channels == 2) return resample_to_48k(samples, rate);
  std::vector<float> stereo;
  if (channels == 0) return stereo;
  stereo.reserve(samples.size() / channels * 2);
  for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
    stereo.push_back(samples[i]);
    stereo.push_back(samples[i + 1]);
  }
  return resample_to_48k(stereo, rate);
}

MicrophoneCapture::MicrophoneCapture() : MicrophoneCapture(Options{}) {}

MicrophoneCapture::MicrophoneCapture(Options options)
    : options_(std::move(options)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      sink_(std::make_shared<SinkCell>()) {}

MicrophoneCapture::~MicrophoneCapture() { stop(); }

void MicrophoneCapture::set_sink(SampleSink sink) {
  std::lock_guard lock(sink_->mutex);
  sink_->sink = std::move(sink);
}

void MicrophoneCapture::set_outage_sink(OutageSink outage) {
  std::lock_guard lock(sink_->mutex);
  sink_->outage = std::move(outage);
}

std::expected<void, RecordingError> MicrophoneCapture::start() {
  if (running_->load()) return std::unexpected(RecordingError::simple(RecordingError::Kind::AlreadyRecording));
  const auto permission = check_microphone_permission(*options_.authorization);
  if (permission != PermissionStatus::Granted) {
    log().warn("PulseAudio: microphone permission is {}; not capturing", debug_word(permission));
    return std::unexpected(RecordingError::simple(RecordingError::Kind::PermissionDeniedMicrophone));
  }
  running_->store(true);
  // A handle left from an earlier run belongs to a thread that is ending on its own.
  if (thread_.joinable()) thread_.detach();
  try {
    thread_ = std::jthread([server = options_.server, clock = options_.clock, running = running_,
                            sink = sink_](std::stop_token stop) {
      log().info("PulseAudio: Microphone capture thread started");
      microphone_capture_thread(server, *clock, stop, running, sink);
      log().info("PulseAudio: Microphone capture thread ended");
    });
  } catch (const std::system_error& e) {
    running_->store(false);
    return std::unexpected(RecordingError::failed(fmt::format("could not start the capture thread: {}", e.what())));
  }
  log().info("PulseAudio microphone capture started");
  return {};
}

std::expected<void, RecordingError> MicrophoneCapture::stop() {
  running_->store(false);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  log().info("PulseAudio microphone capture stopped");
  return {};
}

PermissionStatus MicrophoneCapture::check_permission() {
  return check_microphone_permission(*system_microphone_authorization());
}

PermissionStatus MicrophoneCapture::request_permission() {
  return request_microphone_permission(*system_microphone_authorization(), *base::system_clock());
}

}  // namespace tervanholt::audio
