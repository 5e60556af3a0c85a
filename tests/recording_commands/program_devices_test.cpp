// The real program while devices come and go on its own sound server: a
// microphone unplugged and plugged back, and speakers removed while a headset
// plays. The file keeps the take's time line, and says second by second what
// was heard.
#include <algorithm>
#include <chrono>
#include <thread>

#include "audio_check.h"
#include "fakes.h"
#include "microphone_tone.h"
#include "program.h"
#include "support/tone_player.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
using tervanholt::test_support::ProgramEnv;
using tervanholt::test_support::SoundServer;
using tervanholt::test_support::Tone;
using tervanholt::test_support::TonePlayer;

namespace {

// The stopped take's file, which must keep the take's time line: as long as
// the metadata says (whole seconds of the take) but for the time before the
// program first heard something, `heard` seconds after the start command at
// the latest (the file begins with the first sound delivered), and no longer
// than from the start command to the end of the stop. Either way the file
// may also hold what the sound server still had buffered at the stop.
Decoded whole_take(const Json& result, double heard, double stopped) {
  auto decoded = decode_ogg(result["data"].get<std::string>());
  EXPECT_TRUE(decoded.ok);
  const double duration = result["metadata"]["duration"].get<double>();
  EXPECT_LE(decoded.seconds(), duration + 1.0 + 0.2);
  EXPECT_GE(decoded.seconds(), duration - heard - 0.3);
  EXPECT_LE(decoded.seconds(), stopped + 0.2);
  return decoded;
}

// Each second of a take from `from` on that ends by `to` (in seconds of the
// take): `hz` stands far above `other` in it.
void expect_tone_over(const std::vector<float>& samples, double from, double to, double hz, double other,
                      const char* what) {
  for (double s = std::max(0.0, from); s + 1.0 <= to; s += 1.0) {
    const auto begin = static_cast<std::size_t>(s * 48'000), end = begin + 48'000;
    const double p = mean_power(samples, begin, end, hz);
    EXPECT_GT(p, 1e-4) << what << ": the second from " << s << " s";
    EXPECT_GT(p, 100 * mean_power(samples, begin, end, other)) << what << ": the second from " << s << " s";
  }
}

// The same on either sound server.
class DevicesComeAndGo : public ::testing::TestWithParam<SoundServer> {};

INSTANTIATE_TEST_SUITE_P(Servers, DevicesComeAndGo, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         [](const auto& info) { return std::string(tervanholt::test_support::name_of(info.param)); });

}  // namespace

TEST_P(DevicesComeAndGo, AnUnpluggedMicrophoneIsSilenceUntilItIsPluggedBackIn) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env(GetParam());
  REQUIRE_PROGRAM_ENV(program_env);
  auto& server = program_env.pulse();
  Program program(program_env);
  ASSERT_TRUE(program.running());
  Json result;
  double heard = 0, unplugged = 0, back = 0, stop_sent = 0, wall = 0;
  {
    ASSERT_EQ(program.call("get_status")["ok"], "idle");  // up and answering
    const auto begin = std::chrono::steady_clock::now();
    auto started = program.call("start_recording", Json{{"sources", {"microphone"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    // The voice only from the take's start: a pipe source that nobody
    // records keeps what is written into it, and would hand it over at once.
    // However late a busy machine brings it, the voice is in the file from
    // the moment the program first heard it on.
    MicrophoneTone voice(server.microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    heard = seconds_since(begin);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    unplugged = seconds_since(begin);
    ASSERT_TRUE(server.unload("microphone"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(server.load_microphone());
    // Back within about a second of the device.
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(10)));
    back = seconds_since(begin);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop_sent = seconds_since(begin);
    auto stopped = program.call("stop_recording");
    wall = seconds_since(begin);
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    result = stopped["ok"];
  }
  // The three seconds without a microphone included.
  const auto decoded = whole_take(result, heard, wall);
  ASSERT_TRUE(decoded.ok);

  // The file starts when the microphone first delivered, about this much
  // after the start command: its times run that far behind the wall's.
  const double lag = stop_sent - decoded.seconds();
  const auto [gap_from, gap_to] = longest_quiet_run(powers(decoded.samples, 440.0));
  const double gap_start = static_cast<double>(gap_from) / 10, gap_end = static_cast<double>(gap_to) / 10;
  EXPECT_NEAR(gap_start, unplugged - lag, 1.0);
  EXPECT_GE(gap_end - gap_start, 2.5) << "the device's absence is silence in the file";
  EXPECT_LE(gap_end, back - lag + 0.5);
  // Up to the gap the file runs with the wall (the voice goes on in real
  // time): what the program first heard, `unplugged - heard` seconds before
  // the unplugging, lies at least that far before the gap. The margin is for
  // what the server still held when the device went.
  const double heard_in_file = gap_start - (unplugged - heard);
  expect_tone_over(decoded.samples, heard_in_file + 0.2, gap_start - 0.2, 440.0, 2'500.0, "voice before");
  expect_tone_over(decoded.samples, gap_end + 0.2, decoded.seconds() - 0.3, 440.0, 2'500.0, "voice after");

  EXPECT_EQ(program.capture_errors().size(), 1u);
  program.quit();
}

TEST_P(DevicesComeAndGo, SystemAudioFollowsTheDefaultOutputWhenItsSpeakersAreRemoved) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env(GetParam());
  REQUIRE_PROGRAM_ENV(program_env);
  auto& server = program_env.pulse();
  ASSERT_TRUE(server.load_sink("headset"));
  // Each tone ends with its device, as a call in a headset would.
  TonePlayer speakers(Tone{server.server(), "speakers", 440.0, 0.25f, true});
  TonePlayer headset(Tone{server.server(), "headset", 1'000.0, 0.25f, true});
  ASSERT_TRUE(server.prime_monitor("speakers"));
  Program program(program_env);
  ASSERT_TRUE(program.running());
  Json result;
  std::vector<std::string> errors;
  double heard = 0, removed = 0, following = 0, stop_sent = 0, wall = 0;
  {
    ASSERT_EQ(program.call("get_status")["ok"], "idle");  // up and answering
    const auto begin = std::chrono::steady_clock::now();
    auto started = program.call("start_recording", Json{{"sources", {"system"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    heard = seconds_since(begin);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    removed = seconds_since(begin);
    ASSERT_TRUE(server.unload("speakers"));  // the headset is the default now
    ASSERT_TRUE(eventually([&] {
      for (auto& e : program.capture_errors()) errors.push_back(e);
      return !errors.empty();
    }));
    // The loss reported, the program captures again once the headset's
    // first sound arrived, however long that takes on a busy machine.
    ASSERT_TRUE(eventually([&] { return program.call("get_system_audio_capturing")["ok"] == true; },
                           std::chrono::seconds(20)));
    following = seconds_since(begin);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // The last output removed: nothing is captured until a new one comes
    // (PipeWire stands a dummy output in at once, which the dock replaces).
    ASSERT_TRUE(server.unload("headset"));
    ASSERT_TRUE(eventually([&] {
      for (auto& e : program.capture_errors()) errors.push_back(e);
      return errors.size() >= 2;
    }));
    if (GetParam() == SoundServer::PulseAudio) {
      // The loss is queued a moment before the capture tells the take.
      EXPECT_TRUE(eventually([&] { return program.call("get_system_audio_capturing")["ok"] == false; }));
    }
    ASSERT_TRUE(server.load_sink("dock"));
    EXPECT_TRUE(eventually([&] { return program.call("get_system_audio_capturing")["ok"] == true; }));
    stop_sent = seconds_since(begin);
    auto stopped = program.call("stop_recording");
    wall = seconds_since(begin);
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    result = stopped["ok"];
  }
  EXPECT_EQ(result["metadata"]["hasSystemAudio"], true);
  // The time without speakers, and without any output, is silence in the file.
  const auto decoded = whole_take(result, heard, wall);
  ASSERT_TRUE(decoded.ok);

  const double lag = stop_sent - decoded.seconds();
  // The speakers played before the take began.
  expect_tone_over(decoded.samples, 0.5, removed - lag - 0.2, 440.0, 1'000.0, "speakers before");
  // The headset from the moment the program said it captured again, until
  // well before its removal.
  expect_tone_over(decoded.samples, following - lag, following - lag + 3.0, 1'000.0, 440.0, "headset after");

  for (auto& e : program.capture_errors()) errors.push_back(e);
  // One per loss; on PipeWire the dummy output's may count too.
  if (GetParam() == SoundServer::PulseAudio) {
    EXPECT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  } else {
    EXPECT_TRUE(errors.size() == 2u || errors.size() == 3u) << ::testing::PrintToString(errors);
  }
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind("System audio stream error: the output device is no longer available (", 0), 0u) << e;
  }
  program.quit();
}

// A take of the system audio alone through the loss of the output it records:
// nothing is captured from the loss until the first buffer of the new default
// (which plays nothing, so it may come seconds later), and the file holds
// silence for that time: the part after the loss is as long as it took.
// On PulseAudio only: on a busy machine PipeWire may deliver half a second
// less than the time a take lasted, outage or not.
TEST(LostOutput, ASystemOnlyTakeKeepsItsLength) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto& server = program_env.pulse();
  ASSERT_TRUE(server.load_sink("headset"));
  TonePlayer speakers(Tone{server.server(), "speakers", 440.0, 0.25f, true});
  ASSERT_TRUE(server.prime_monitor("speakers"));
  Program program(program_env);
  ASSERT_TRUE(program.running());
  Json result;
  double removing = 0, removed = 0, stop_sent = 0, wall = 0;
  {
    ASSERT_EQ(program.call("get_status")["ok"], "idle");  // up and answering
    const auto begin = std::chrono::steady_clock::now();
    auto started = program.call("start_recording", Json{{"sources", {"system"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    removing = seconds_since(begin);         // the loss came after this
    ASSERT_TRUE(server.unload("speakers"));  // the headset is the default now
    removed = seconds_since(begin);          // and before this
    ASSERT_TRUE(eventually([&] { return !program.capture_errors().empty(); }));
    ASSERT_TRUE(eventually([&] { return program.call("get_system_audio_capturing")["ok"] == true; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop_sent = seconds_since(begin);  // the take ended after this
    auto stopped = program.call("stop_recording");
    wall = seconds_since(begin);
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    result = stopped["ok"];
  }
  // The file starts with the first buffer, however late that came on a busy
  // machine; the loss is where the speakers' tone ends in it.
  const auto decoded = decode_ogg(result["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  const auto speakers_power = powers(decoded.samples, 440.0);
  ASSERT_FALSE(speakers_power.empty());
  const double loudest = *std::max_element(speakers_power.begin(), speakers_power.end());
  std::size_t last = 0;
  for (std::size_t i = 0; i < speakers_power.size(); ++i)
    if (speakers_power[i] > loudest / 1000) last = i;
  const double lost_at = static_cast<double>(last + 1) / 10;
  const double after_loss = decoded.seconds() - lost_at;
  EXPECT_GE(after_loss, stop_sent - removed - 0.5) << "the time after the loss is missing from the file";
  EXPECT_LE(after_loss, wall - removing + 0.5);
  program.quit();
}
