// A recording of real audio through the dispatcher: a tone on the microphone
// (the test daemon's pipe source) and another one played into the default
// sink (recorded from its monitor) end up together in the finished file.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/dispatcher.h"
#include "audio/capture_errors.h"
#include "audio/pulse_capture_factory.h"
#include "audio_check.h"
#include "commands/recording_engine.h"
#include "fakes.h"
#include "microphone_tone.h"
#include "shell/headless.h"
#include "support/process.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
using tervanholt::shell::Answer;
namespace commands = tervanholt::commands;
namespace shell = tervanholt::shell;

namespace {

constexpr double kToneSeconds = 3.0;

// Plays a stereo float tone into the default sink and waits until it was played.
void play_tone(double hz, double seconds, float amplitude) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 48'000 * 2 * 4 / 10;  // 100 ms ahead of the sink
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "tervanholt-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                    &attr, &error);
  ASSERT_NE(stream, nullptr) << pa_strerror(error);
  const std::size_t frames = static_cast<std::size_t>(48'000 * seconds);
  std::vector<float> block(2 * 960);
  for (std::size_t done = 0; done < frames; done += 960) {
    for (std::size_t i = 0; i < 960; ++i) {
      const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(done + i) / 48'000.0));
      block[2 * i] = block[2 * i + 1] = v;
    }
    if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
      ADD_FAILURE() << pa_strerror(error);
      break;
    }
  }
  pa_simple_drain(stream, &error);
  pa_simple_free(stream);
}

}  // namespace

TEST(PulseRecordingCommands, MicrophoneAndSystemTonesReachTheStoppedFile) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  REQUIRE_TEST_PULSE_DAEMON();
  const std::string pipe = std::getenv("TERVANHOLT_TEST_MIC_PIPE");
  tervanholt::test_support::TempHome home;
  auto deps = tervanholt::audio::system_engine_deps();
  deps.storage_dir = fs::path(home.path()) / "recordings";
  deps.inhibitor = std::make_shared<NoInhibitor>();
  auto captures = deps.captures;
  auto cell = EngineCell::create(std::move(deps));
  commands::recording::set_recording_engine({cell, captures});
  CAPTURE_ERRORS().clear();
  {
    auto dispatcher = std::make_shared<const tervanholt::app::Dispatcher>(commands::default_handlers());
    shell::HeadlessShell shell(tervanholt::app::ipc_handler(dispatcher),
                               shell::Paths::from_env({{"HOME", home.path()}}));
    const auto begin = std::chrono::steady_clock::now();
    auto started = shell.call("start_recording", Json{{"sources", {"microphone", "system"}}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->kind, Answer::Kind::Ok) << started->value.dump();
    EXPECT_EQ(shell.call("get_system_audio_capturing")->value, true);

    // The file begins with the first sound the program hears, however late a
    // busy machine brings it.
    double heard = 0;
    {
      MicrophoneTone microphone(pipe, 440.0, 0.06, kToneSeconds);
      std::thread system([&] { play_tone(1000.0, kToneSeconds, 0.25f); });
      EXPECT_TRUE(eventually([&] {
        const auto level = shell.call("get_audio_level");
        return level && level->kind == Answer::Kind::Ok && level->value["peak"].get<int>() > 0;
      }));
      heard = seconds_since(begin);
      system.join();
      microphone.wait();
      EXPECT_TRUE(microphone.opened()) << pipe;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last blocks reach the mixer

    const double stop_sent = seconds_since(begin);
    auto stopped = shell.call("stop_recording");
    const double wall = seconds_since(begin);
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->kind, Answer::Kind::Ok) << stopped->value.dump();
    const Json result = stopped->value;
    EXPECT_EQ(result["metadata"]["hasSystemAudio"], true);
    EXPECT_EQ(result["metadata"]["sampleRate"], 16000);

    const auto decoded = decode_ogg(result["data"].get<std::string>());
    ASSERT_TRUE(decoded.ok);
    // Everything from the first sound to the stop. The metadata counts whole
    // seconds of the take's clock, which runs from before the first sound; the
    // file also holds what the sound server still had buffered at the stop,
    // against the take's clock as against the wall's.
    EXPECT_GE(decoded.seconds(), stop_sent - heard - 0.3);
    EXPECT_LE(decoded.seconds(), wall + 0.2);
    const double duration = result["metadata"]["duration"].get<double>();
    EXPECT_LE(decoded.seconds(), duration + 1.0 + 0.2);
    EXPECT_GE(decoded.seconds(), duration - heard - 0.3);

    // Both tones stand far above a frequency nobody played.
    const std::size_t from = 0, to = decoded.samples.size();
    const double quiet = mean_power(decoded.samples, from, to, 2'500.0);
    const double low = mean_power(decoded.samples, from, to, 440.0);
    const double high = mean_power(decoded.samples, from, to, 1'000.0);
    EXPECT_GT(low, 100 * quiet) << "440 Hz " << low << " vs " << quiet;
    EXPECT_GT(high, 100 * quiet) << "1 kHz " << high << " vs " << quiet;
    EXPECT_GT(low, 1e-4);
    EXPECT_GT(high, 1e-4);
  }
  commands::recording::set_recording_engine({});
  EXPECT_EQ(CAPTURE_ERRORS().pop(), std::nullopt);
}
