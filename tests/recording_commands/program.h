#pragma once
// One run of the real executable through its JSON-lines front, on a private
// HOME, sound server and bus.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

namespace recording_commands_test {

#if defined(TERVANHOLT_TSAN)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

class Program {
 public:
  using Json = tervanholt::base::Json;

  // `overrides` replace entries of the environment the program gets.
  explicit Program(const tervanholt::test_support::ProgramEnv& program_env,
                   const std::map<std::string, std::string>& overrides = {}) {
    auto env = program_env.env();
    env["TERVANHOLT_SHELL"] = "headless";
    for (const auto& [k, v] : overrides) env[k] = v;
    child_ = tervanholt::test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  }
  bool running() const { return child_ != nullptr; }

  // Sends a command and returns its answer line ({"id", "ok"|"err"}), skipping events.
  Json call(const std::string& command, Json args = Json::object()) {
    const int id = send(command, std::move(args));
    return answer(id);
  }
  // Sends a command without waiting; returns its id.
  int send(const std::string& command, Json args = Json::object()) {
    const int id = ++next_id_;
    Json request{{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    if (!child_->write_line(request.dump())) ADD_FAILURE() << command << ": write failed";
    return id;
  }
  // The answer line of the command sent with `id`.
  Json answer(int id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_->read_line(std::chrono::seconds(60));
      if (!line) break;
      auto a = Json::parse(*line, nullptr, false);
      if (a.is_object() && a.contains("id") && a["id"] == id) return a;
    }
    return Json{{"err", "command " + std::to_string(id) + " was not answered"}};
  }

  // Whether the level meter shows any sound right now.
  bool hears_something() {
    const auto level = call("get_audio_level");
    return level.contains("ok") && level["ok"]["peak"].is_number() && level["ok"]["peak"].get<double>() > 0;
  }

  // Every capture error queued so far, oldest first.
  std::vector<std::string> capture_errors() {
    std::vector<std::string> out;
    for (;;) {
      auto a = call("get_capture_error");
      if (!a.contains("ok") || !a["ok"].is_string()) return out;
      out.push_back(a["ok"].get<std::string>());
    }
  }

  void signal(int signo) { child_->kill(signo); }
  // The exit status as from waitpid.
  std::optional<int> wait() { return child_->wait(std::chrono::seconds(60)); }

  void kill_hard() {
    child_->kill(SIGKILL);
    auto status = child_->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
  }

  void quit() {
    child_->close_stdin();
    auto status = child_->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
  }

 private:
  std::unique_ptr<tervanholt::test_support::ChildProcess> child_;
  int next_id_ = 0;
};

inline std::filesystem::path recordings_of(const tervanholt::test_support::ProgramEnv& program_env) {
  return program_env.recordings();
}

}  // namespace recording_commands_test
