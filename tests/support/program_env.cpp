/*
 * Combines a private home, sound server and bus into one environment for the program under test.
 */
#include "support/program_env.h"

namespace tervanholt::test_support {

bool ProgramEnv::available(SoundServer sound_server) {
  return PrivateDaemon::available(sound_server) && PrivateSessionBus::available();
}

bool ProgramEnv::start() { return pulse_.start() && bus_.start(); }

std::map<std::string, std::string> ProgramEnv::env() const {
  auto env = home_.env();
  // Erased before the two settings below, whose own names start with these prefixes.
  std::erase_if(env, [](const auto& entry) { return entry.first.starts_with("PULSE_") || entry.first.starts_with("DBUS_"); });
  env["PULSE_SERVER"] = pulse_.server();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
  return env;
}

}  // namespace tervanholt::test_support
