// The real program under faults of its surroundings, each on a sound server,
// HOME and bus of its own: a sound server that crashes and comes back during a
// take, no sound server at all, the signals of a log-out or Ctrl-C, and a
// crash during a pause.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio_check.h"
#include "fakes.h"
#include "microphone_tone.h"
#include "program.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
using tervanholt::test_support::ProgramEnv;

namespace {

// Plays a stereo float tone into the default sink of `server` until it was played.
void play_tone(const std::string& server, double hz, double seconds, float amplitude) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
  int error = 0;
  pa_simple* stream = pa_simple_new(server.c_str(), "tervanholt-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                                    nullptr, nullptr, &error);
  ASSERT_NE(stream, nullptr) << pa_strerror(error);
  const auto frames = static_cast<std::size_t>(48'000 * seconds);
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

TEST(SoundServerRestart, BothCapturesReconnectAndTheFileCoversTheWholeTake) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto& server = program_env.pulse();
  Program program(program_env);
  ASSERT_TRUE(program.running());
  Json result;
  std::vector<std::string> errors;
  double heard = 0, wall = 0;
  {
    MicrophoneTone voice(server.microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
    const auto begin = std::chrono::steady_clock::now();
    auto started = program.call("start_recording", Json{{"sources", {"microphone", "system"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    // The outage comes once the voice is being recorded, however slowly a
    // loaded machine brings the captures up.
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    heard = seconds_since(begin);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.crash();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Both captures have told of the loss (the take is silence now) before
    // the server comes back.
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& e : program.capture_errors()) errors.push_back(e);
          return errors.size() >= 2;
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(server.start());
    // The speakers play once the program captures them again, and the stop
    // waits until it hears the voice again too; a busy machine may take
    // longer than the captures' second between tries to get there.
    ASSERT_TRUE(eventually([&] { return program.call("get_system_audio_capturing")["ok"] == true; },
                           std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    play_tone(server.server(), 1000.0, 4.0, 0.25f);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stopped = program.call("stop_recording");
    wall = seconds_since(begin);
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    result = stopped["ok"];
  }
  EXPECT_EQ(result["metadata"]["hasSystemAudio"], true);
  const auto decoded = decode_ogg(result["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  // Not the outage twice over (each capture's share of it as silence).
  EXPECT_LE(decoded.seconds(), wall + 1.0);
  // The voice, then the outage as silence (without it, nothing at all would
  // stand for that time), then the voice again; the speakers after it.
  const auto voice = powers(decoded.samples, 440.0);
  const auto speakers = powers(decoded.samples, 1000.0);
  const auto [gap_from, gap_to] = longest_quiet_run(voice);
  EXPECT_GE(gap_to - gap_from, 15u) << "the two seconds without a server are silence in the file";
  ASSERT_GT(gap_from, 5u) << "the voice before the outage";
  ASSERT_LT(gap_to + 5, voice.size()) << "the voice after the outage";
  EXPECT_GT(*std::max_element(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(gap_from)), 1e-4);
  EXPECT_GT(*std::max_element(voice.begin() + static_cast<std::ptrdiff_t>(gap_to), voice.end()), 1e-4);
  EXPECT_GT(*std::max_element(speakers.begin() + static_cast<std::ptrdiff_t>(gap_to), speakers.end()), 1e-4);
  // The whole take but for the time before the program first heard the voice.
  EXPECT_GE(decoded.seconds(), result["metadata"]["duration"].get<double>() - heard - 0.3);

  for (auto& e : program.capture_errors()) errors.push_back(e);
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Microphone capture failed: RecordingFailed(\"Lost the connection to the sound server: ", 0),
            0u)
      << errors[0];
  EXPECT_EQ(
      errors[1].rfind("System audio capture failed: RecordingFailed(\"Lost the connection to the sound server: ", 0), 0u)
      << errors[1];
  program.quit();
}

TEST(NoSoundServer, PermissionsCapturesAndTheTakeSaySo) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  Program program(program_env, {{"PULSE_SERVER", "unix:" + program_env.home() + "/no-sound-server"}});
  ASSERT_TRUE(program.running());
  const Json unavailable{{"microphone", "unavailable"}, {"system_audio", "unavailable"}};
  EXPECT_EQ(program.call("check_permissions")["ok"], unavailable);
  EXPECT_EQ(program.call("request_permissions", Json{{"sources", {"microphone", "system"}}})["ok"], unavailable);
  const auto capabilities = program.call("get_capabilities")["ok"];
  EXPECT_EQ(capabilities["hasMicrophone"], false);
  EXPECT_EQ(capabilities["hasSystemAudio"], false);
  EXPECT_EQ(capabilities["limitations"][0], "No sound server (PulseAudio or PipeWire) is reachable: Connection refused");

  const auto begin = std::chrono::steady_clock::now();
  auto started = program.call("start_recording", Json{{"sources", {"microphone", "system"}}});
  ASSERT_EQ(started["ok"], nullptr) << started.dump();
  const double answered = seconds_since(begin);
  // Nothing is captured, so no system audio either.
  EXPECT_TRUE(eventually([&] { return program.call("get_system_audio_capturing")["ok"] == false; }));
  std::vector<std::string> errors;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : program.capture_errors()) errors.push_back(e);
        return errors.size() >= 2;
      },
      std::chrono::seconds(15)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // further tries add nothing
  for (auto& e : program.capture_errors()) errors.push_back(e);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Microphone capture failed: InitializationError(\"Cannot connect to the sound server: "
                        "Connection refused\")",
                        "System audio capture failed: InitializationError(\"Cannot connect to the sound server: "
                        "Connection refused\")",
                    }));
  const double stop_sent = seconds_since(begin);
  auto stopped = program.call("stop_recording");
  const double wall = seconds_since(begin);
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const auto decoded = decode_ogg(stopped["ok"]["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  // Silence for the time the take lasted (nothing at all came from the
  // captures): from when its drain began, before the start was answered, to
  // the stop.
  EXPECT_GE(decoded.seconds(), stop_sent - answered - 0.3);
  EXPECT_LE(decoded.seconds(), wall);
  program.quit();
}

TEST(TerminationSignals, EachEndsTheProgramNormallyAndKeepsTheRecording) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto folder = recordings_of(program_env);
  MicrophoneTone voice(program_env.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
  std::size_t kept = 0;
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Program program(program_env);
    ASSERT_TRUE(program.running());
    auto started = program.call("start_recording", Json{{"sources", {"microphone"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    // Some of the voice, well before the first 10 s chunk.
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(names_starting(folder, "chunk_").size() == kept);
    program.signal(signo);
    auto status = program.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ++kept;
    EXPECT_EQ(names_starting(folder, "chunk_").size(), kept);
    EXPECT_EQ(names_starting(folder, "session_").size(), kept);
  }
  Program program(program_env);
  ASSERT_TRUE(program.running());
  auto info = program.call("get_recovery_info")["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  auto recovered = program.call("recover_session", Json{{"sessionId", info["id"]}});
  ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
  const auto decoded = decode_ogg(recovered["ok"]["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  EXPECT_GE(decoded.seconds(), 1.0);
  EXPECT_GT(mean_power(decoded.samples, 0, decoded.samples.size(), 440.0), 1e-4);
  program.quit();
}

TEST(PausedRecording, ACrashDuringThePauseKeepsWhatWasRecorded) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto folder = recordings_of(program_env);
  // From the moment the program first heard the voice to the pause, and no
  // more than from the start command to the end of the pause.
  double heard = 0, pause_sent = 0, paused = 0;
  {
    MicrophoneTone voice(program_env.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
    Program program(program_env);
    ASSERT_TRUE(program.running());
    const auto begin = std::chrono::steady_clock::now();
    auto started = program.call("start_recording", Json{{"sources", {"microphone"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    heard = seconds_since(begin);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(names_starting(folder, "chunk_").empty());
    pause_sent = seconds_since(begin);
    EXPECT_EQ(program.call("pause_recording")["ok"], nullptr);
    paused = seconds_since(begin);
    EXPECT_EQ(names_starting(folder, "chunk_").size(), 1u);
    program.kill_hard();
  }
  Program program(program_env);
  ASSERT_TRUE(program.running());
  auto info = program.call("get_recovery_info")["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info["chunkCount"], 1);
  auto recovered = program.call("recover_session", Json{{"sessionId", info["id"]}});
  ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
  const auto decoded = decode_ogg(recovered["ok"]["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  EXPECT_GE(decoded.seconds(), pause_sent - heard - 0.3);
  EXPECT_LE(decoded.seconds(), paused + 0.1);
  EXPECT_GT(mean_power(decoded.samples, 0, decoded.samples.size(), 440.0), 1e-4);
  program.quit();
}
