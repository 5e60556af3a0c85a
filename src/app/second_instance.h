#pragma once
// Later starts of the program while one runs: the later start hands its
// arguments to the running one and ends; the running one forwards a URL of
// the program's scheme among them and brings its main window forward.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.h"
#include "shell/app_handle.h"

namespace tervanholt::app {

// "tervanholt://": what a later start's argument must begin with to be
// forwarded.
inline constexpr std::string_view SECOND_LAUNCH_PREFIX = "tervanholt://";

// The handler of a later start, on the main thread: the first argument that
// begins with SECOND_LAUNCH_PREFIX is sent unchanged as "deep-link-received"
// to the window "main" (the others are not looked at); then the main window
// is shown. The working directory is not used.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// How this start relates to a running instance of the same user.
struct InstanceStart {
  enum class Outcome {
    Run,         // this is the running instance now (or single instance is off)
    HandedOver,  // a running instance took the arguments: end with exit code 0
    Refused,     // an instance runs but did not take them: end with an error
  };
  Outcome outcome = Outcome::Run;
  std::unique_ptr<platform::SingleInstance> instance;  // Run with single instance on
  // Run: why single instance is off (empty when it is on); Refused: why.
  std::string problem;
};

// Run before the shell is built, with the whole argument list.
InstanceStart claim_instance(const std::vector<std::string>& args, const std::filesystem::path& runtime_dir);

// From the setup step on, each later start reaches on_second_instance, posted
// to the main loop; the listening thread never touches a window itself.
void listen_for_second_launches(InstanceStart& start, std::shared_ptr<shell::AppHandle> app);

}  // namespace tervanholt::app
