#include "support/private_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridges/screen_capture_audio/pulse_client.h"

extern char** environ;

namespace tervanholt::test_support {

PrivateDaemon::PrivateDaemon() {
  char tmpl[] = "/tmp/tervanholt-private-pulse.XXXXXX";
  if (mkdtemp(tmpl)) dir_ = tmpl;
  server_ = "unix:" + dir_ + "/native";
}

PrivateDaemon::~PrivateDaemon() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PrivateDaemon::available() { return access("/usr/bin/pulseaudio", X_OK) == 0; }

bool PrivateDaemon::start() {
  std::filesystem::create_directories(dir_ + "/runtime");
  std::filesystem::create_directories(dir_ + "/home");
  {
    std::ofstream pa(dir_ + "/default.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_ << "/native\n"
       << "load-module module-null-sink sink_name=speakers\n"
       << "load-module module-pipe-source source_name=microphone file=" << dir_
       << "/microphone.pipe format=s16le rate=48000 channels=1\n"
       << "set-default-sink speakers\nset-default-source microphone\n";
  }
  const std::string config = dir_ + "/default.pa";
  const std::string home = "HOME=" + dir_ + "/home";
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir_ + "/runtime";
  const std::string log = "--log-target=file:" + dir_ + "/pulseaudio.log";
  std::vector<std::string> args{"/usr/bin/pulseaudio", "-n",         "-F", config, "--daemonize=no", "--use-pid-file=no",
                                "--exit-idle-time=-1", "--disable-shm=yes", log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store{home, runtime};
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("PULSE_", 0) != 0) {
      env_store.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start pulseaudio";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pulse::Connection::open("Tervanholt test probe", server_, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the private pulseaudio did not come up";
  stop();
  return false;
}

void PrivateDaemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tervanholt::test_support
