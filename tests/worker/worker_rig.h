#pragma once
// A private HOME for one test, and runs of the parent against this
// executable's scripted worker (the scenario rides in the job's locale).
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "transcribe/models.h"
#include "transcribe/worker_parent.h"

namespace tervanholt::test {

namespace fs = std::filesystem;

// The WAV files in a "tmp" folder.
inline std::vector<fs::path> wav_files_in(const fs::path& tmp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".wav") out.push_back(it->path());
  return out;
}

// Points HOME and XDG_DATA_HOME at a fresh folder for the test's life (the
// scripted children inherit them), with the recordings folder and one
// recording in it.
class WorkerHome {
 public:
  WorkerHome() {
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() + "/.local/share").c_str(), 1);
    fs::create_directories(recordings());
    std::ofstream(recording()) << "OggS";
  }
  ~WorkerHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  fs::path root() const { return home_.path(); }
  // The current environment with HOME and the XDG folders inside this home.
  std::map<std::string, std::string> env() const { return home_.env(); }
  fs::path recordings() const { return home_.recordings(); }
  fs::path recording() const { return recordings() / "meeting.ogg"; }
  fs::path private_mode() const { return transcribe::private_mode_dir(); }
  fs::path tmp() const { return transcribe::tmp_dir(private_mode()); }

  // The WAV files left in tmp.
  std::vector<fs::path> wav_files() const { return wav_files_in(tmp()); }

 private:
  test_support::TempHome home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The progress lines one run relayed, in order.
class ProgressLog {
 public:
  void operator()(const transcribe::WorkerMessage::Progress& p) {
    std::lock_guard lock(mutex_);
    seen_.push_back(p);
  }
  std::vector<transcribe::WorkerMessage::Progress> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<transcribe::WorkerMessage::Progress> seen_;
};

// True once the process is gone or a zombie nobody reaps.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace tervanholt::test
