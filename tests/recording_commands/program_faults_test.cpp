// The real program under faults of its surroundings, each on a sound server,
// HOME and bus of its own: a sound server that crashes and comes back during a
// take, no sound server at all, the signals of a log-out or Ctrl-C, and a
// crash during a pause.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>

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

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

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

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * 48'000); }

}  // namespace

TEST(SoundServerRestart, BothCapturesReconnectAndTheFileCoversTheWholeTake) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto& server = program_env.pulse();
  Program program(program_env);
  ASSERT_TRUE(program.running());
  Json result;
  double wall = 0;
  {
    MicrophoneTone voice(server.microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
    const auto begin = std::chrono::steady_clock::now();
    auto started = program.call("start_recording", Json{{"sources", {"microphone", "system"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    std::this_thread::sleep_until(begin + std::chrono::seconds(3));
    server.crash();
    std::this_thread::sleep_until(begin + std::chrono::seconds(5));
    ASSERT_TRUE(server.start());
    // The speakers play once the server is back; the captures find it within about a second.
    play_tone(server.server(), 1000.0, 3.0, 0.25f);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stopped = program.call("stop_recording");
    wall = seconds_since(begin);
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    result = stopped["ok"];
  }
  EXPECT_EQ(result["metadata"]["hasSystemAudio"], true);
  const auto decoded = decode_ogg(result["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  // The whole take, the outage included: a gap of silence, not a cut.
  EXPECT_GE(decoded.seconds(), wall - 1.0);
  EXPECT_LE(decoded.seconds(), wall + 0.3);
  const auto& s = decoded.samples;
  const double before = tone_power(s, at(0.5), at(2.5), 440.0);
  const double gap = tone_power(s, at(3.5), at(4.5), 440.0);
  const double after = tone_power(s, s.size() - at(2.5), s.size() - at(0.5), 440.0);
  const double speakers = tone_power(s, s.size() - at(3.0), s.size() - at(0.5), 1000.0);
  EXPECT_GT(before, 1e-4);
  EXPECT_LT(gap, before / 100) << "the outage is silence";
  EXPECT_GT(after, 1e-4) << "the microphone records again";
  EXPECT_GT(speakers, 1e-4) << "system audio records again";

  auto errors = program.capture_errors();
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

TEST(NoSoundServer, BothCapturesSaySoAndTheTakeIsSilence) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  Program program(program_env, {{"PULSE_SERVER", "unix:" + program_env.home() + "/no-sound-server"}});
  ASSERT_TRUE(program.running());
  const auto begin = std::chrono::steady_clock::now();
  auto started = program.call("start_recording", Json{{"sources", {"microphone", "system"}}});
  ASSERT_EQ(started["ok"], nullptr) << started.dump();
  EXPECT_EQ(program.call("get_system_audio_capturing")["ok"], true);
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
  auto stopped = program.call("stop_recording");
  const double wall = seconds_since(begin);
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const auto decoded = decode_ogg(stopped["ok"]["data"].get<std::string>());
  ASSERT_TRUE(decoded.ok);
  EXPECT_GE(decoded.seconds(), wall - 1.0);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well before the first 10 s chunk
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
  EXPECT_GT(tone_power(decoded.samples, 0, decoded.samples.size(), 440.0), 1e-4);
  program.quit();
}

TEST(PausedRecording, ACrashDuringThePauseKeepsWhatWasRecorded) {
  SKIP_UNDER_TSAN();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto folder = recordings_of(program_env);
  {
    MicrophoneTone voice(program_env.pulse().microphone_pipe(), 440.0, 0.06, MicrophoneTone::Reopening{});
    Program program(program_env);
    ASSERT_TRUE(program.running());
    auto started = program.call("start_recording", Json{{"sources", {"microphone"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(names_starting(folder, "chunk_").empty());
    EXPECT_EQ(program.call("pause_recording")["ok"], nullptr);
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
  EXPECT_GE(decoded.seconds(), 2.5);
  EXPECT_LE(decoded.seconds(), 4.0);
  EXPECT_GT(tone_power(decoded.samples, 0, decoded.samples.size(), 440.0), 1e-4);
  program.quit();
}
