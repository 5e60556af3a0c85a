#pragma once
// The real program through its JSON-lines front on the headless shell, with
// the queue's backend at a loopback origin.
#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

namespace tervanholt::upload::queue_testing {

namespace fs = std::filesystem;
using base::Json;
using test_support::ChildProcess;
using test_support::ProgramEnv;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Program {
 public:
  Program(const ProgramEnv& program_env, const std::string& backend_origin,
          const std::map<std::string, std::string>& extra_env = {}) {
    auto env = program_env.env();
    for (const auto& [k, v] : extra_env) env[k] = v;
    env["TERVANHOLT_SHELL"] = "headless";
    env["TERVANHOLT_BACKEND_ORIGIN"] = backend_origin;
    child_ = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  }
  bool running() const { return child_ != nullptr; }

  // Sends a command and returns its answer line; events read meanwhile are kept.
  Json call(const std::string& command, Json args) {
    const int id = ++next_id_;
    if (!child_->write_line(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump())) {
      return Json{{"err", "write failed"}};
    }
    while (auto line = child_->read_line(std::chrono::seconds(60))) {
      auto j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
      if (j.is_object() && j.contains("event")) events_.push_back(j);
    }
    return Json{{"err", command + " was not answered"}};
  }

  // The first event that matches, waiting for more lines as needed.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match) {
    for (const auto& e : events_) {
      if (match(e)) return e;
    }
    while (auto line = child_->read_line(std::chrono::seconds(60))) {
      auto j = Json::parse(*line, nullptr, false);
      if (!j.is_object() || !j.contains("event")) continue;
      events_.push_back(j);
      if (match(j)) return j;
    }
    return std::nullopt;
  }

  // Ends the program as a crash would, with nothing written on the way out.
  void kill() {
    child_->kill(SIGKILL);
    EXPECT_TRUE(child_->wait().has_value());
  }

  // Ends the program as a log-out does (SIGTERM): through its exit sequence.
  void terminate(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    child_->kill(SIGTERM);
    auto status = child_->wait(limit);
    if (!status) child_->kill(SIGKILL);
    ASSERT_TRUE(status) << "the program did not end within " << limit.count() << " ms";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  void quit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    child_->close_stdin();
    auto status = child_->wait(limit);
    if (!status) child_->kill(SIGKILL);
    ASSERT_TRUE(status) << "the program did not end within " << limit.count() << " ms";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::vector<Json> events_;
  int next_id_ = 0;
};

}  // namespace tervanholt::upload::queue_testing
