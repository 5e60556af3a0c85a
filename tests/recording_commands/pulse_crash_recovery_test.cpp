// A real crash: the program records through its JSON-lines front until the
// drain thread has saved recovery chunks, is killed with SIGKILL, and at its
// next start offers the session, recovers it into a playable file or dismisses it.
// A recording still running when the program ends normally is kept the same way.
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "audio_check.h"
#include "base/json.h"
#include "fakes.h"
#include "microphone_tone.h"
#include "program.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace recording_commands_test;
using tervanholt::base::Json;
using tervanholt::test_support::ProgramEnv;

namespace {

// The take's seconds the session file gives (-1 without one). The drain
// thread writes it again once each chunk is whole on disk, so it says at
// least 10 s per chunk from then on.
int session_seconds(const fs::path& folder) {
  for (const auto& name : names_starting(folder, "session_")) {
    std::ifstream in(folder / name);
    const auto session = Json::parse(in, nullptr, false);
    if (session.is_object() && session.contains("duration") && session["duration"].is_number_unsigned()) {
      return session["duration"].get<int>();
    }
  }
  return -1;
}

// Starts a microphone recording and kills the program once `chunks` recovery
// chunks are on disk; answers the total seconds they hold (48 kHz stereo float).
double record_then_crash(ProgramEnv& program_env, std::size_t chunks) {
  MicrophoneTone tone(program_env.pulse().microphone_pipe(), 440.0, 0.06);
  Program program(program_env);
  EXPECT_TRUE(program.running());
  auto started = program.call("start_recording", Json{{"sources", {"microphone"}}, {"projectId", "p1"}});
  EXPECT_EQ(started["ok"], nullptr) << started.dump();
  const auto folder = recordings_of(program_env);
  // The drain thread saves a chunk every 10 s of real time.
  EXPECT_TRUE(eventually(
      [&] {
        return names_starting(folder, "chunk_").size() >= chunks &&
               session_seconds(folder) >= 10 * static_cast<int>(chunks);
      },
      std::chrono::seconds(15 * static_cast<long>(chunks))));
  program.kill_hard();
  double seconds = 0;
  for (const auto& name : names_starting(folder, "chunk_")) {
    seconds += static_cast<double>(fs::file_size(folder / name)) / (48'000.0 * 2 * sizeof(float));
  }
  return seconds;
}

}  // namespace

TEST(PulseCrashRecovery, AKilledRecordingIsOfferedAndRecoveredAtTheNextStart) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const double saved = record_then_crash(program_env, 2);
  ASSERT_GE(saved, 15.0);
  const auto folder = recordings_of(program_env);
  ASSERT_EQ(names_starting(folder, "session_").size(), 1u);

  Program program(program_env);
  ASSERT_TRUE(program.running());
  auto info = program.call("get_recovery_info", Json{{"projectId", "p1"}})["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info["projectId"], "p1");
  EXPECT_GE(info["chunkCount"].get<int>(), 2);
  const std::string session = info["id"];

  auto recovered = program.call("recover_session", Json{{"sessionId", session}});
  ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
  const Json result = recovered["ok"];
  const std::string path = result["data"];
  EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), folder)) << path;
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("recovered_"));
  const auto decoded = decode_ogg(path);
  ASSERT_TRUE(decoded.ok) << path;
  EXPECT_NEAR(decoded.seconds(), saved, 0.1);
  EXPECT_EQ(result["metadata"]["duration"].get<int>(), static_cast<int>(saved));
  EXPECT_EQ(result["metadata"]["hasSystemAudio"], false);
  // What was spoken is in it.
  const double spoken = mean_power(decoded.samples, 0, decoded.samples.size(), 440.0);
  EXPECT_GT(spoken, 100 * mean_power(decoded.samples, 0, decoded.samples.size(), 2'500.0));
  EXPECT_GT(spoken, 1e-4);

  EXPECT_TRUE(names_starting(folder, "chunk_").empty());
  EXPECT_TRUE(names_starting(folder, "session_").empty());
  EXPECT_EQ(program.call("get_recovery_info")["ok"], nullptr);
  program.quit();
}

TEST(PulseCrashRecovery, ADismissedSessionLeavesNoRecoveryFiles) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  ASSERT_GT(record_then_crash(program_env, 1), 5.0);
  const auto folder = recordings_of(program_env);

  Program program(program_env);
  ASSERT_TRUE(program.running());
  auto info = program.call("get_recovery_info")["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(program.call("dismiss_recovery", Json{{"sessionId", info["id"]}})["ok"], nullptr);
  EXPECT_TRUE(names_starting(folder, "chunk_").empty());
  EXPECT_TRUE(names_starting(folder, "session_").empty());
  EXPECT_TRUE(names_starting(folder, "recovered_").empty());
  EXPECT_EQ(program.call("get_recovery_info")["ok"], nullptr);
  program.quit();
}

TEST(PulseCrashRecovery, ARecordingLiveAtExitIsKeptForTheNextStart) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto folder = recordings_of(program_env);
  {
    MicrophoneTone tone(program_env.pulse().microphone_pipe(), 440.0, 0.06);
    Program program(program_env);
    ASSERT_TRUE(program.running());
    auto started = program.call("start_recording", Json{{"sources", {"microphone"}}});
    ASSERT_EQ(started["ok"], nullptr) << started.dump();
    // Something to keep, well before the first 10 s chunk.
    ASSERT_TRUE(eventually([&] { return program.hears_something(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(names_starting(folder, "chunk_").empty());
    program.quit();  // end of input ends the program while it records
  }
  EXPECT_EQ(names_starting(folder, "chunk_").size(), 1u);

  Program program(program_env);
  ASSERT_TRUE(program.running());
  auto info = program.call("get_recovery_info")["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info["chunkCount"], 1);
  EXPECT_EQ(program.call("dismiss_recovery", Json{{"sessionId", info["id"]}})["ok"], nullptr);
  program.quit();
}

// Two copies of the program on one HOME: the second never offers, recovers,
// dismisses or cleans up the session the first is recording.
TEST(PulseCrashRecovery, ASecondProgramLeavesTheFirstsLiveSessionAlone) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  const auto folder = recordings_of(program_env);
  MicrophoneTone tone(program_env.pulse().microphone_pipe(), 440.0, 0.06);
  Program first(program_env);
  ASSERT_TRUE(first.running());
  auto started = first.call("start_recording", Json{{"sources", {"microphone"}}});
  ASSERT_EQ(started["ok"], nullptr) << started.dump();
  // Something for the chunk.
  ASSERT_TRUE(eventually([&] { return first.hears_something(); }, std::chrono::seconds(20)));
  ASSERT_EQ(first.call("save_chunk")["ok"], nullptr);
  ASSERT_EQ(names_starting(folder, "session_").size(), 1u);
  const auto chunks = names_starting(folder, "chunk_");
  ASSERT_EQ(chunks.size(), 1u);
  const std::string session_file = names_starting(folder, "session_")[0];
  const std::string id = session_file.substr(8, session_file.size() - 13);

  // One account, two sessions: a runtime folder of its own keeps the second
  // start from handing over to the first, as it would within one session.
  const std::string second_runtime = program_env.home() + "/second-session-run";
  ASSERT_EQ(::mkdir(second_runtime.c_str(), 0700), 0);
  Program second(program_env, {{"XDG_RUNTIME_DIR", second_runtime}});
  ASSERT_TRUE(second.running());
  EXPECT_EQ(second.call("get_recovery_info")["ok"], nullptr);
  EXPECT_EQ(second.call("recover_session", Json{{"sessionId", id}})["err"],
            "Unknown error: This recording is still running");
  EXPECT_EQ(second.call("dismiss_recovery", Json{{"sessionId", id}})["err"],
            "Unknown error: This recording is still running");
  EXPECT_EQ(names_starting(folder, "session_"), std::vector<std::string>{session_file});
  EXPECT_EQ(names_starting(folder, "chunk_"), chunks);
  EXPECT_TRUE(names_starting(folder, "recovered_").empty());

  // Kept for recovery by the first, the session is the second's to offer.
  EXPECT_EQ(first.call("stop_recording_for_recovery")["ok"], true);
  auto info = second.call("get_recovery_info")["ok"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info["id"], id);
  EXPECT_EQ(second.call("dismiss_recovery", Json{{"sessionId", id}})["ok"], nullptr);
  EXPECT_TRUE(names_starting(folder, "session_").empty());
  first.quit();
  second.quit();
}
