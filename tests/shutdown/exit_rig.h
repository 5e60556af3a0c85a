#pragma once
// One run of the exit rig (a test build of the program, see CMakeLists.txt)
// through its JSON-lines front, on a private HOME, sound server and bus, and
// what its end left behind.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

namespace shutdown_test {

namespace fs = std::filesystem;
using tervanholt::base::Json;
using Clock = std::chrono::steady_clock;

class ExitRig {
 public:
  ExitRig(const tervanholt::test_support::ProgramEnv& program_env, const std::map<std::string, std::string>& extra = {}) {
    auto env = program_env.env();
    env["TERVANHOLT_SHELL"] = "headless";
    // No report may hold up the end: the flush is not what is measured here.
    env["SENTRY_DSN"] = "";
    for (const auto& [k, v] : extra) env[k] = v;
    child_ = tervanholt::test_support::ChildProcess::spawn(TERVANHOLT_EXIT_RIG, {}, env);
  }
  bool running() const { return child_ != nullptr; }
  tervanholt::test_support::ChildProcess& child() { return *child_; }

  int send(const std::string& command, Json args = Json::object()) {
    const int id = ++next_id_;
    if (!child_->write_line(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump()))
      ADD_FAILURE() << command << ": write failed";
    return id;
  }
  // The next line that matches, remembering every line read; nullopt at the
  // end of the output or past the deadline.
  template <class Pred>
  std::optional<Json> read_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      auto j = Json::parse(*line, nullptr, false);
      seen_.push_back(j);
      if (pred(j)) return j;
    }
    return std::nullopt;
  }
  // The answer to `id`, read now or earlier.
  std::optional<Json> answer(int id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    for (const auto& j : seen_)
      if (is_answer(j, id)) return j;
    return read_until([&](const Json& j) { return is_answer(j, id); }, limit);
  }
  Json call(const std::string& command, Json args = Json::object()) {
    auto a = answer(send(command, std::move(args)));
    return a ? *a : Json{{"err", command + " was not answered"}};
  }

  // Waits (bounded) for the program to end; its wait status and how long
  // that took from `since`.
  std::optional<int> wait_end(Clock::time_point since, std::chrono::milliseconds& took) {
    auto status = child_->wait(std::chrono::seconds(30));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    return status;
  }

 private:
  static bool is_answer(const Json& j, int id) { return j.is_object() && j.contains("id") && j["id"] == id; }

  std::unique_ptr<tervanholt::test_support::ChildProcess> child_;
  int next_id_ = 0;
  std::vector<Json> seen_;
};

// Files under `root` whose names end with `suffix`.
inline std::vector<fs::path> files_ending(const fs::path& root, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.size() >= suffix.size() && name.ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

// The recordings folder: where the program keeps its session files.
inline std::optional<fs::path> recordings_folder(const fs::path& home) {
  for (const auto& f : files_ending(home, ".json"))
    if (f.filename().string().starts_with("session_")) return f.parent_path();
  return std::nullopt;
}

// Seconds of audio in the kept chunks of the recordings folder (48 kHz
// stereo float).
inline double kept_seconds(const fs::path& recordings) {
  double seconds = 0;
  for (const auto& f : files_ending(recordings, ".bin"))
    if (f.filename().string().starts_with("chunk_")) seconds += static_cast<double>(fs::file_size(f)) / (48'000.0 * 2 * 4);
  return seconds;
}

// True while `signo` waits to be delivered to the process.
inline bool signal_pending(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const unsigned long long bit = 1ull << (signo - 1);
  while (std::getline(status, line)) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

}  // namespace shutdown_test
