/*
 * Drives the PulseAudio daemon through the pactl program and keeps what is needed to undo the
 * changes. SetUp creates a temporary directory and saves the two current defaults, so it has to
 * run before a load method, which builds on that directory or adds to the module list. The load
 * methods store the module index that pactl prints, and unload() and TearDown use it to remove the
 * module again.
 */
#include "pulse_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/requirement.h"

namespace tervanholt::testing {

namespace {

// Only the end is trimmed. pactl ends its output with a newline, which would otherwise split the
// commands built from a module index.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void PulseDaemonTest::SetUp() {
  REQUIRE_AVAILABLE(std::getenv("TERVANHOLT_TEST_PULSE") && std::getenv("PULSE_SERVER"), "the test PulseAudio daemon",
                    "scripts/test-env.sh starts it");
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/tervanholt-pulse-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  temp_dir_ = tmpl;
  const auto info = pactl("info");
  for (const char* key : {"Default Sink: ", "Default Source: "}) {
    const auto at = info.find(key);
    ASSERT_NE(at, std::string::npos) << info;
    const auto begin = at + std::string(key).size();
    // The value runs to the end of its line. On a last line without a newline, find() gives npos
    // and substr() stops at the end of the text.
    auto value = info.substr(begin, info.find('\n', begin) - begin);
    (std::string(key) == "Default Sink: " ? old_sink_ : old_source_) = value;
  }
}

void PulseDaemonTest::TearDown() {
  // GoogleTest calls TearDown even after a skipped or failed SetUp. An empty directory name means
  // there is nothing to undo.
  if (temp_dir_.empty()) return;
  // The defaults go back first, while the modules they replace are still loaded.
  if (!old_sink_.empty()) pactl("set-default-sink " + old_sink_);
  if (!old_source_.empty()) pactl("set-default-source " + old_source_);
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    // Bypasses pactl(), so a module that is already gone does not fail the test.
    std::system(("pactl unload-module " + it->second + " >/dev/null 2>&1").c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

std::string PulseDaemonTest::pactl(const std::string& args) {
  std::string out;
  FILE* p = popen(("pactl " + args + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run pactl";
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = pclose(p);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(status, 0) << "pactl " << args << ": " << out;
  return trim(out);
}

std::string PulseDaemonTest::unique_name(const std::string& what) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, the counter the names within
  // one.
  return "th_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + what;
}

std::string PulseDaemonTest::load_null_sink() {
  const auto name = unique_name("speakers");
  const auto index = pactl("load-module module-null-sink sink_name=" + name);
  modules_.emplace_back(name, index);
  return name;
}

std::string PulseDaemonTest::load_pipe_source(std::string& pipe_path) {
  const auto name = unique_name("microphone");
  pipe_path = temp_dir_ + "/" + name + ".pipe";
  const auto index = pactl("load-module module-pipe-source source_name=" + name + " file=" + pipe_path +
                           " format=s16le rate=48000 channels=1");
  modules_.emplace_back(name, index);
  return name;
}

void PulseDaemonTest::unload(const std::string& name) {
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    if (it->first == name) {
      pactl("unload-module " + it->second);
      // Forgotten here so that TearDown does not unload it a second time.
      modules_.erase(it);
      return;
    }
  }
  ADD_FAILURE() << "no module for " << name;
}

void PulseDaemonTest::write_pipe(const std::string& pipe_path, std::span<const std::int16_t> samples) {
  // The source keeps its FIFO open for reading, so this open does not block.
  const int fd = open(pipe_path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << pipe_path;
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size_bytes();
  // write() may take only part of the data, so the rest is sent in further rounds. An error ends
  // the loop, and the check comes after close() so that the descriptor is released either way.
  while (left > 0) {
    const auto n = write(fd, bytes, left);
    if (n < 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  close(fd);
  ASSERT_EQ(left, 0u);
}

}  // namespace tervanholt::testing
