#pragma once
// What one start of the real program gets of its own in a test: a fresh HOME
// with XDG folders, a PulseAudio daemon and a D-Bus session bus, so it never
// reaches the user's or the test run's services. All three live as long as
// this object; the program may be started on it more than once.
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/private_daemon.h"
#include "support/process.h"
#include "support/requirement.h"
#include "support/session_bus.h"

namespace tervanholt::test_support {

class ProgramEnv {
 public:
  explicit ProgramEnv(SoundServer sound_server = SoundServer::PulseAudio) : pulse_(sound_server) {}

  // True when the sound server's programs and dbus-daemon are installed.
  static bool available(SoundServer sound_server = SoundServer::PulseAudio);

  // Starts the sound server and the bus; false (with a test failure
  // recorded) when either does not come up.
  bool start();

  const std::string& home() const { return home_.path(); }
  std::filesystem::path recordings() const { return home_.recordings(); }
  std::filesystem::path private_mode() const { return home_.private_mode(); }
  PrivateDaemon& pulse() { return pulse_; }

  // The current environment with HOME and the XDG folders pointing inside the
  // private home, PULSE_SERVER at the private daemon and
  // DBUS_SESSION_BUS_ADDRESS at the private bus; other PULSE_* and DBUS_*
  // settings of the run are dropped.
  std::map<std::string, std::string> env() const;

 private:
  TempHome home_;
  PrivateDaemon pulse_;
  PrivateSessionBus bus_;
};

}  // namespace tervanholt::test_support

// Starts `program_env` in a test body. Where its sound server or dbus-daemon
// is missing the test fails in CI (CI=true) and is skipped elsewhere.
#define REQUIRE_PROGRAM_ENV(program_env)                                                          \
  do {                                                                                            \
    const auto server_ = (program_env).pulse().kind();                                            \
    REQUIRE_AVAILABLE(::tervanholt::test_support::ProgramEnv::available(server_),                 \
                      ::tervanholt::test_support::name_of(server_) << " and dbus-daemon",         \
                      "scripts/packages-test.txt");                                               \
    ASSERT_TRUE((program_env).start());                                                           \
  } while (0)
