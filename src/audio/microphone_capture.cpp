#include "audio/microphone_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
  std::shared_ptr<CaptureSinkCell> sink;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  // Set on the event thread the moment the stream is ready, before its first
  // buffer: a failure after that ends a recording rather than its start, even
  // when the capture thread has not woken up to the ready stream yet.
  bool started = false;
  // The stream failed after it was ready, with this text from the server.
  bool failed = false;
  std::string failure_text;
  const pulse::Connection* connection = nullptr;
};

void on_stream_state(pa_stream* s, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  const auto st = pa_stream_get_state(s);
  if (st == PA_STREAM_READY && !state->started) {
    state->started = true;
    // The source is back before its first buffer reaches the sink.
    state->sink->report_outage(false);
  }
  if (st == PA_STREAM_FAILED && state->started && !state->failed) {
    // Whether the device or the whole server went away is decided by the
    // capture thread, which gives the connection a moment to break too.
    state->failed = true;
    state->failure_text = state->connection->stream_failure_text("input device");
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
      state->sink->pass(stereo);
    }
    pa_stream_drop(s);
  }
}

// How one connection to the sound server ended.
enum class Ended { Stopped, ServerLost, DeviceLost };

// One connection: opens the default input device and records it until the
// capture stops (Stopped), the server goes away (ServerLost) or the device
// does (DeviceLost); `why` then holds the reason. `recording` is called with
// the device's name once its audio flows. A failure to get that far is the
// error, unless the connection broke meanwhile: once connected, a server that
// goes away is a lost server whichever step noticed it first.
std::expected<Ended, RecordingError> record_connection(const std::string& server, std::stop_token stop,
                                                       const std::shared_ptr<std::atomic<bool>>& running,
                                                       const std::shared_ptr<CaptureSinkCell>& sink,
                                                       const std::function<void(const std::string&)>& recording,
                                                       std::string& why) {
  auto connection = pulse::Connection::open(kClientName, server, pulse::kServerTimeout, stop);
  if (!connection) {
    if (stop.stop_requested()) return Ended::Stopped;
    return std::unexpected(
        RecordingError::initialization(fmt::format("Cannot connect to the sound server: {}", connection.error())));
  }
  auto& c = **connection;
  // Lock held.
  const auto server_gone = [&] {
    if (stop.stop_requested() || !c.broken()) return false;
    why = c.error_text();
    return true;
  };
  const auto query_found_server_gone = [&] {
    pulse::Connection::Guard guard(c);
    return server_gone();
  };
  auto server_info = pulse::query_server_info(c, pulse::kServerTimeout, stop);
  if (!server_info) {
    if (stop.stop_requested()) return Ended::Stopped;
    if (query_found_server_gone()) return Ended::ServerLost;
    return std::unexpected(
        RecordingError::initialization(fmt::format("Cannot connect to the sound server: {}", server_info.error())));
  }
  if (server_info->default_source.empty()) return std::unexpected(RecordingError::initialization(kNoDevice));
  auto source = pulse::query_source_info(c, server_info->default_source, pulse::kServerTimeout, stop);
  if (!source) {
    if (stop.stop_requested()) return Ended::Stopped;
    if (query_found_server_gone()) return Ended::ServerLost;
    return std::unexpected(RecordingError::initialization(fmt::format("Failed to get input config: {}", source.error())));
  }
  // A monitor records the speakers, not a microphone.
  if (source->is_monitor) return std::unexpected(RecordingError::initialization(kNoDevice));
  const std::string device = source->description.empty() ? source->name : source->description;
  log().info("'{}'", device);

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
    if (server_gone()) return Ended::ServerLost;
    return std::unexpected(RecordingError::initialization(fmt::format("Failed to build input stream: {}", c.error_text())));
  }
  pa_stream_set_state_callback(stream.get(), on_stream_state, state.get());
  pa_stream_set_read_callback(stream.get(), on_input_data, state.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
  // The stream stays on its device; when the device goes, this capture finds
  // the default input again itself.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  auto start_failed = [&](std::string reason) -> std::expected<Ended, RecordingError> {
    unhook();
    stream.reset();
    if (server_gone()) return Ended::ServerLost;
    return std::unexpected(RecordingError::failed(fmt::format("Failed to start input stream: {}", reason)));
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
  // A stream that was ready has recorded, even if it failed since.
  if (!state->started) {
    if (stop.stop_requested()) {
      if (pa_stream_get_state(stream.get()) == PA_STREAM_CREATING) pa_stream_disconnect(stream.get());
      unhook();
      return Ended::Stopped;
    }
    const auto reason = !settled ? std::string("the sound server did not answer in time") : c.error_text();
    if (pa_stream_get_state(stream.get()) == PA_STREAM_CREATING) pa_stream_disconnect(stream.get());
    return start_failed(reason);
  }
  recording(device);
  log().info("Input stream started on '{}'", source->name);

  // stop() clears the flag and requests the stop, which ends these waits; so
  // does a broken connection.
  const auto stopping = [&] { return !running->load() || stop.stop_requested(); };
  c.wait_locked([&] { return stopping() || state->failed; }, pulse::Duration::max(), stop);
  if (state->failed && !stopping() && !c.broken()) {
    // A server that shuts down removes its devices before it closes its
    // connections: only a connection that stays up means the device is gone.
    c.wait_locked(stopping, MicrophoneCapture::kServerLossGrace, stop);
  }
  Ended ended = Ended::Stopped;
  if (!stopping() && c.broken()) {
    ended = Ended::ServerLost;
    why = c.error_text();
  } else if (state->failed && !c.broken()) {
    // Lost even when the capture stops meanwhile (the engine replacing it
    // for the new default input, say): the user hears of it all the same.
    ended = Ended::DeviceLost;
    why = state->failure_text;
  }
  unhook();
  if (pa_stream_get_state(stream.get()) == PA_STREAM_READY) pa_stream_disconnect(stream.get());
  stream.reset();
  log().info("Input stream stopped");
  return ended;
}

// The capture thread: records over one connection after another while the
// capture runs. Whenever it records nothing -- no server, no input device, or
// either went away -- it tells the outage sink, queues one capture error for
// that loss, and tries again about once a second with the same device rules
// (so it follows the default input to wherever it is then); a log line says
// when it records again.
void microphone_capture_thread(const std::string& server, base::Clock& clock, std::stop_token stop,
                               std::shared_ptr<std::atomic<bool>> running,
                               std::shared_ptr<CaptureSinkCell> sink) {
  const auto stopping = [&] { return !running->load() || stop.stop_requested(); };
  bool lost = false;      // a loss is under way
  bool reported = false;  // its capture error is queued
  const auto recording = [&](const std::string& device) {
    sink->report_outage(false);
    if (lost) log().info("PulseAudio: microphone capture is back, recording '{}'", device);
    lost = reported = false;
  };
  while (!stopping()) {
    const auto attempt = clock.now();
    std::string why;
    auto ended = record_connection(server, stop, running, sink, recording, why);
    if (ended && *ended == Ended::Stopped) break;
    std::string text;
    if (!ended) {
      text = fmt::format("Microphone capture failed: {}", ended.error().debug());
    } else if (*ended == Ended::ServerLost) {
      const auto error = RecordingError::failed(fmt::format("Lost the connection to the sound server: {}", why));
      text = fmt::format("Microphone capture failed: {}", error.debug());
    } else {
      text = fmt::format("Microphone stream error: {}", why);
    }
    if (!reported) {
      log().error("PulseAudio microphone capture error: {}", text);
      record_capture_error(text);
      reported = true;
    } else {
      log().info("PulseAudio: microphone not back yet: {}", text);
    }
    lost = true;
    sink->report_outage(true);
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
      sink_(std::make_shared<CaptureSinkCell>()) {}

MicrophoneCapture::~MicrophoneCapture() { stop(); }

void MicrophoneCapture::set_sink(SampleSink sink) { sink_->set_sink(std::move(sink)); }

void MicrophoneCapture::set_outage_sink(OutageSink outage) { sink_->set_outage(std::move(outage)); }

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
