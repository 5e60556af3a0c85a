// Only a process that shows a window maps the window's libraries: the
// headless program and the transcription worker map none of GTK, GDK, WebKit
// or the desktop module, though the module lies beside the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/answer_line.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/process_maps.h"
#include "support/program_env.h"

namespace fs = std::filesystem;
using tervanholt::base::Json;
using tervanholt::test_support::ChildProcess;
using tervanholt::test_support::mapped_files;
using tervanholt::test_support::ProgramEnv;
using tervanholt::test_support::TempHome;
using tervanholt::test_support::window_libraries;
using ::testing::IsEmpty;

namespace {

// The program's file as the kernel names it in the maps; and its module is
// where the program looks, so that a test of it not being mapped means something.
std::string program_file() {
  const fs::path program = fs::canonical(TERVANHOLT_BINARY);
  EXPECT_TRUE(fs::exists(program.parent_path() / "libtervanholt-desktop.so"));
  return program.string();
}

// True once the process waits in a write to a pipe: /proc names the kernel
// function it sleeps in, or else the system call it is in (1 is write).
bool waits_writing_to_pipe(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string wchan, syscall;
  std::getline(std::ifstream(proc + "/wchan"), wchan);
  std::getline(std::ifstream(proc + "/syscall"), syscall);
  return wchan.find("pipe_write") != std::string::npos || syscall.rfind("1 ", 0) == 0;
}

}  // namespace

TEST(LeanProcess, TheHeadlessProgramMapsNoWindowLibrary) {
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "get_status", "args": {}})"));
  auto line = tervanholt::test_support::read_answer_line(*child);
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line), (Json{{"id", 1}, {"ok", "idle"}}));

  const auto files = mapped_files(child->pid());
  ASSERT_TRUE(files.count(program_file())) << "the maps were not read";
  EXPECT_THAT(window_libraries(files), IsEmpty());
  child->close_stdin();
  EXPECT_TRUE(child->wait());
}

// The worker is caught at its first line of output: its standard output is
// a pipe that is already full, so it waits there with its libraries loaded.
TEST(LeanProcess, TheWorkerMapsNoWindowLibrary) {
  TempHome home;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(out[1], block.data(), block.size()) > 0) {
  }
  while (::write(out[1], block.data(), 1) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = TERVANHOLT_BINARY, worker_switch = "--transcribe-worker";
  char* argv[] = {program.data(), worker_switch.data(), nullptr};
  std::string home_var = "HOME=" + home.path();
  char* envp[] = {home_var.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  const bool waiting =
      tervanholt::test_support::eventually([&] { return waits_writing_to_pipe(pid); }, std::chrono::seconds(30));
  const auto files = mapped_files(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ASSERT_TRUE(waiting) << "the worker never wrote its first line";
  ASSERT_TRUE(files.count(program_file())) << "the maps were not read";
  EXPECT_THAT(window_libraries(files), IsEmpty());
}
