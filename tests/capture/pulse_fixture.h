#pragma once
// Tests against the test run's PulseAudio daemon (scripts/test-env.sh). Each
// test loads its own null sink and pipe source under unique names, makes them
// the defaults, and on tear-down unloads them and puts the old defaults back.
// The tests run one at a time (serial_pulse_tests.cmake).
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/tone_player.h"

namespace tervanholt::testing {

using test_support::TonePlayer;

class PulseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs pactl against the daemon; its standard output, trimmed. Fails the
  // test when pactl fails.
  std::string pactl(const std::string& args);
  // A name no other test uses.
  std::string unique_name(const std::string& what);

  // A null sink; returns its name. Its monitor is "<name>.monitor".
  std::string load_null_sink();
  // A pipe source reading mono s16le at 48 kHz; returns its name and sets
  // `pipe_path` to the FIFO it reads.
  std::string load_pipe_source(std::string& pipe_path);
  void unload(const std::string& name);
  // The default sink before this test changed it.
  const std::string& old_default_sink() const { return old_sink_; }

  // Writes samples to a pipe source's FIFO.
  static void write_pipe(const std::string& pipe_path, std::span<const std::int16_t> samples);

 private:
  std::string temp_dir_;
  std::string old_sink_;
  std::string old_source_;
  std::vector<std::pair<std::string, std::string>> modules_;  // name, index
};

}  // namespace tervanholt::testing
