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
// thread has removed the callbacks.
struct StreamState {
  std::shared_ptr<std::atomic<bool>> running;
  std::atomic<bool> first_call{false};
  std::shared_ptr<MicrophoneCapture::SinkCell> sink;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  // Set once the stream was ready: a failure after that is a stream error.
  bool started = false;
  const pulse::Connection* connection = nullptr;
};

std::string stream_error_text(const pulse::Connection& c) {
  const int err = pa_context_errno(c.context());
  if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY) {
    return fmt::format("the input device is no longer available ({})", pa_strerror(err));
  }
  return c.error_text();
}

void on_stream_error(StreamState& state) {
  const auto text = stream_error_text(*state.connection);
  log().error("PulseAudio microphone stream error: {}", text);
  record_capture_error(fmt::format("Microphone stream error: {}", text));
}

void on_stream_state(pa_stream* s, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  const auto st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED && state->started) {
    // A stream fails once; its callbacks are removed before our own disconnect.
    on_stream_error(*state);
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

std::expected<void, RecordingError> microphone_capture_thread(const std::string& server, std::stop_token stop,
                                                              std::shared_ptr<std::atomic<bool>> running,
                                                              std::shared_ptr<MicrophoneCapture::SinkCell> sink) {
  auto connection = pulse::Connection::open(kClientName, server, pulse::kServerTimeout, stop);
  if (!connection) {
    log().error("PulseAudio: sound server unreachable: {}", connection.error());
    return std::unexpected(RecordingError::initialization(kNoDevice));
  }
  auto& c = **connection;
  auto server_info = pulse::query_server_info(c, pulse::kServerTimeout, stop);
  if (!server_info || server_info->default_source.empty())
    return std::unexpected(RecordingError::initialization(kNoDevice));
  auto source = pulse::query_source_info(c, server_info->default_source, pulse::kServerTimeout, stop);
  if (!source) {
    return std::unexpected(
        RecordingError::initialization(fmt::format("Failed to get input config: {}", source.error())));
  }
  // A monitor records the speakers, not a microphone.
  if (source->is_monitor) return std::unexpected(RecordingError::initialization(kNoDevice));
  log().info("'{}'", source->description.empty() ? source->name : source->description);

  auto state = std::make_unique<StreamState>();
  state->running = running;
  state->sink = std::move(sink);
  state->channels = std::clamp<std::uint32_t>(source->spec.channels, 1, 2);
  state->rate = MicrophoneCapture::kSampleRate;
  state->connection = &c;
  log().info("Input config: {} Hz, {} channel(s), {}; delivered as F32, {} channel(s) at {} Hz", source->spec.rate,
             static_cast<unsigned>(source->spec.channels), pulse::format_word(source->spec.format), state->channels,
             state->rate);

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, state->rate, static_cast<std::uint8_t>(state->channels)};
  pulse::StreamPtr stream;
  {
    pulse::Connection::Guard guard(c);
    stream.reset(pa_stream_new(c.context(), kClientName, &spec, nullptr));
    if (!stream) {
      return std::unexpected(
          RecordingError::initialization(fmt::format("Failed to build input stream: {}", c.error_text())));
    }
    pa_stream_set_state_callback(stream.get(), on_stream_state, state.get());
    pa_stream_set_read_callback(stream.get(), on_input_data, state.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    auto start_failed = [&](std::string why) {
      pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
      pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
      stream.reset();
      return std::unexpected(RecordingError::failed(fmt::format("Failed to start input stream: {}", why)));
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
      const auto why =
          !settled ? std::string(stop.stop_requested() ? "cancelled" : "the sound server did not answer in time")
                   : c.error_text();
      if (pa_stream_get_state(stream.get()) == PA_STREAM_CREATING) pa_stream_disconnect(stream.get());
      return start_failed(why);
    }
    state->started = true;
  }
  log().info("Input stream started on '{}'", source->name);

  // stop() clears the flag and wakes this wait.
  running->wait(true);

  {
    pulse::Connection::Guard guard(c);
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    if (pa_stream_get_state(stream.get()) == PA_STREAM_READY) pa_stream_disconnect(stream.get());
    stream.reset();
  }
  log().info("Input stream stopped");
  return {};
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
    thread_ = std::jthread([server = options_.server, running = running_, sink = sink_](std::stop_token stop) {
      log().info("PulseAudio: Microphone capture thread started");
      auto result = microphone_capture_thread(server, stop, running, sink);
      // A stop that cut the opening short is not a failure of the device.
      if (!result && stop.stop_requested()) {
        log().info("PulseAudio: microphone capture stopped while opening: {}", result.error().debug());
      } else if (!result) {
        log().error("PulseAudio microphone capture error: {}", result.error().debug());
        record_capture_error(fmt::format("Microphone capture failed: {}", result.error().debug()));
      }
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
  running_->notify_all();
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
