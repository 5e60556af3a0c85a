#include "support/private_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

#include "bridges/screen_capture_audio/pulse_client.h"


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
  // A crashed daemon leaves its FIFO behind, which the pipe source refuses to reuse.
  std::error_code ec;
  std::filesystem::remove(microphone_pipe(), ec);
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
  pid_ = spawn_quiet(args, {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_"}, {home, runtime});
  if (pid_ <= 0) {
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
  kill(pid_, SIGCONT);  // a frozen daemon must run to end
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateDaemon::crash() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateDaemon::freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PrivateDaemon::thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace tervanholt::test_support
