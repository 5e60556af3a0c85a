/*
 * Feeds a playback stream from a callback that computes each requested stretch of the sine on the
 * spot. The constructor opens the connection, creates the stream, installs the callback and only
 * then connects, recording a test failure at the first of these steps that fails. Callback,
 * constructor and destructor share one state object, whose heap address stays fixed. The
 * destructor detaches the callback before it lets the stream go.
 */
#include "support/tone_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bridges/screen_capture_audio/pulse_client.h"

namespace tervanholt::test_support {

struct TonePlayer::State {
  std::unique_ptr<pulse::Connection> connection;
  pulse::StreamPtr stream;
  double hz = 440.0;
  float amplitude = 0;
  // Counts on across callbacks, so the wave continues without a jump in phase.
  std::uint64_t frame = 0;

  static void on_write(pa_stream* s, std::size_t bytes, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    // Rounded down to whole stereo frames: 20 bytes are 5 floats, of which 4 are used.
    std::vector<float> samples(bytes / sizeof(float) / 2 * 2);
    for (std::size_t i = 0; i < samples.size(); i += 2, ++self->frame) {
      samples[i] = samples[i + 1] = self->amplitude * static_cast<float>(std::sin(
                                                          2 * M_PI * self->hz * static_cast<double>(self->frame) / 48000.0));
    }
    // Without a free callback libpulse copies the samples, so the vector may end with this call.
    pa_stream_write(s, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }
};

TonePlayer::TonePlayer(const Tone& tone) : state_(std::make_unique<State>()) {
  state_->hz = tone.hz;
  state_->amplitude = tone.amplitude;
  auto c = pulse::Connection::open("Tervanholt test tone", tone.server);
  if (!c) {
    ADD_FAILURE() << "tone player: " << c.error();
    return;
  }
  state_->connection = std::move(*c);
  auto& conn = *state_->connection;
  pulse::Connection::Guard guard(conn);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  state_->stream.reset(pa_stream_new(conn.context(), "tone", &spec, nullptr));
  if (!state_->stream) {
    ADD_FAILURE() << "tone player: " << conn.error_text();
    return;
  }
  pa_stream_set_write_callback(state_->stream.get(), State::on_write, state_.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 50 ms of two float channels at 48000 Hz is 19200 bytes; the -1 fields leave the choice to the
  // server.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  auto flags = PA_STREAM_ADJUST_LATENCY;
  if (tone.stay_on_sink) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(state_->stream.get(), tone.sink.empty() ? nullptr : tone.sink.c_str(), &attr, flags,
                                 nullptr, nullptr) < 0) {
    ADD_FAILURE() << "tone player: " << conn.error_text();
  }
}

TonePlayer::~TonePlayer() {
  if (!state_->connection) return;
  pulse::Connection::Guard guard(*state_->connection);
  if (state_->stream) {
    pa_stream_set_write_callback(state_->stream.get(), nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(state_->stream.get()))) pa_stream_disconnect(state_->stream.get());
    state_->stream.reset();
  }
}

}  // namespace tervanholt::test_support
