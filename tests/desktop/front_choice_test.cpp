// One executable, two fronts: the window where there is a display to show it
// on, the JSON-lines front where there is none or where it is asked for. The
// window's code is a module beside the executable, opened only for a window:
// a module that is missing or broken is named on standard error and, unless
// the window is required, the JSON-lines front runs instead.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "support/answer_line.h"
#include "screen_capture.h"
#include "support/eventually.h"
#include "support/private_display.h"
#include "support/process.h"
#include "support/process_maps.h"
#include "support/program_env.h"
#include "support/requirement.h"

namespace fs = std::filesystem;
using tervanholt::base::Json;
using tervanholt::test_support::ChildProcess;
using tervanholt::test_support::PrivateDisplay;
using tervanholt::test_support::ProgramEnv;

namespace {

constexpr const char* kTitle = "Tervanholt";
constexpr const char* kModuleFile = "libtervanholt-desktop.so";

enum class Display { None, Private, Unreachable };
// What the program is expected to run: the window, the JSON-lines front, or
// nothing (it ends with an error).
enum class Front { Window, JsonLines, Refused };

struct Case {
  const char* name;
  Display display;
  const char* shell;  // TERVANHOLT_SHELL, or null when unset
  Front front;
  bool by_signal = false;  // the window's program is ended by SIGTERM, not its close button
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrontChoice : public ::testing::TestWithParam<Case> {};

#define REQUIRE_XVFB() REQUIRE_AVAILABLE(PrivateDisplay::available(), "Xvfb", "scripts/packages-test.txt")

// The program's environment for one start on `display` (none when empty).
std::map<std::string, std::string> front_env(const ProgramEnv& program_env, const std::string& display,
                                             const char* shell) {
  auto env = program_env.env();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env.erase("TERVANHOLT_SHELL");
  env["GDK_BACKEND"] = "x11";
  env["NO_AT_BRIDGE"] = "1";
  if (!display.empty()) env["DISPLAY"] = display;
  if (shell) env["TERVANHOLT_SHELL"] = shell;
  return env;
}

// The program ends by itself with `code`.
void expect_exit_code(ChildProcess& child, int code) {
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), code);
}

// The JSON-lines front answers.
void expect_answer(ChildProcess& child) {
  ASSERT_TRUE(child.write_line(R"({"id": 1, "cmd": "get_status", "args": {}})"));
  auto line = tervanholt::test_support::read_answer_line(child);
  ASSERT_TRUE(line) << "no answer on the JSON-lines front";
  EXPECT_EQ(Json::parse(*line), (Json{{"id", 1}, {"ok", "idle"}}));
}

// After its answer: the JSON-lines front shows no window on `display` (when
// there is one), and ends as a success at the end of input.
void expect_json_lines_front_ends(ChildProcess& child, const std::string& display) {
  if (!display.empty()) {
    EXPECT_EQ(desktop_test::count_windows(display, kTitle).value_or(1), 0u);
  }
  child.close_stdin();
  expect_exit_code(child, 0);
}

// The JSON-lines front answers, shows no window on `display` (when there is
// one) meanwhile, and ends as a success at the end of input.
void expect_json_lines_front(ChildProcess& child, const std::string& display) {
  expect_answer(child);
  expect_json_lines_front_ends(child, display);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST_P(FrontChoice, FollowsTheDisplayAndTheSetting) {
  const Case& c = GetParam();
  REQUIRE_XVFB();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  // A display runs in every case, so a window shown where none belongs is seen.
  PrivateDisplay display;
  ASSERT_TRUE(display.start());
  const std::string shown_on =
      c.display == Display::Private ? display.name() : c.display == Display::Unreachable ? ":4095" : "";
  auto env = front_env(program_env, shown_on, c.shell);

  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(child);
  if (c.front == Front::Refused) {
    expect_exit_code(*child, 1);
    EXPECT_EQ(desktop_test::count_windows(display.name(), kTitle).value_or(1), 0u);
    return;
  }
  if (c.front == Front::Window) {
    ASSERT_TRUE(tervanholt::test_support::eventually(
        [&] { return desktop_test::count_windows(display.name(), kTitle).value_or(0) == 1; },
        std::chrono::seconds(30)));
    // The close button of the idle window ends the program as a success, and
    // so does a log-out's signal, through the same exit handling.
    if (c.by_signal) child->kill(SIGTERM);
    else ASSERT_TRUE(desktop_test::request_close(display.name(), kTitle));
    expect_exit_code(*child, 0);
    return;
  }
  expect_json_lines_front(*child, display.name());
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, FrontChoice,
    ::testing::Values(Case{"NoDisplay", Display::None, nullptr, Front::JsonLines},
                      Case{"UnreachableDisplay", Display::Unreachable, nullptr, Front::JsonLines},
                      Case{"DisplayButHeadlessAskedFor", Display::Private, "headless", Front::JsonLines},
                      Case{"Display", Display::Private, nullptr, Front::Window},
                      Case{"DisplayEndedBySignal", Display::Private, nullptr, Front::Window, true},
                      Case{"WindowAskedFor", Display::Private, "desktop", Front::Window},
                      Case{"WindowAskedForWithoutDisplay", Display::None, "desktop", Front::Refused}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

namespace {

// What lies where the program looks for its desktop module. The last two
// are the program's own module, but where others than its owner could have
// changed it: the file writable by its group, or the folder by everyone.
enum class Module { Missing, NotALibrary, WithoutEntry, OtherBuild, GroupWritable, InOpenFolder };

struct ModuleCase {
  const char* name;
  Module module;
  const char* shell;   // TERVANHOLT_SHELL, or null when unset
  const char* reason;  // in the error line, with the module's path
  bool never_loaded = false;  // refused before it was opened, so none of its code ran
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

// The program in a folder of its own, with `module` beside it: a hard link
// where the file system allows (/proc/self/exe then names the link), hence a
// folder in the build tree, else a copy.
class ProgramCopy {
 public:
  explicit ProgramCopy(Module module) {
    std::error_code ec;
    fs::create_directories(TERVANHOLT_ARTIFACT_DIR, ec);
    std::string dir = (fs::path(TERVANHOLT_ARTIFACT_DIR) / "front-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    dir_ = dir;
    const fs::path program = dir_ / "tervanholt";
    fs::create_hard_link(TERVANHOLT_BINARY, program, ec);
    if (ec && !fs::copy_file(TERVANHOLT_BINARY, program, ec)) return;
    switch (module) {
      case Module::Missing:
        break;
      case Module::NotALibrary:
        std::ofstream(dir_ / kModuleFile) << std::string(4096, 'x');
        break;
      case Module::WithoutEntry:
        fs::copy_file(TERVANHOLT_LIBRARY_WITHOUT_ENTRY, dir_ / kModuleFile, ec);
        break;
      case Module::OtherBuild:
        fs::copy_file(TERVANHOLT_OTHER_BUILD_MODULE, dir_ / kModuleFile, ec);
        break;
      case Module::GroupWritable:
      case Module::InOpenFolder:
        fs::copy_file(fs::path(TERVANHOLT_BINARY).parent_path() / kModuleFile, dir_ / kModuleFile, ec);
        if (ec) return;
        if (module == Module::GroupWritable) {
          fs::permissions(dir_ / kModuleFile, fs::perms::group_write, fs::perm_options::add, ec);
        } else {
          fs::permissions(dir_, fs::perms::all, fs::perm_options::replace, ec);
        }
        break;
    }
    ready_ = !ec;
  }
  ~ProgramCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string program() const { return (dir_ / "tervanholt").string(); }
  std::string module() const { return (dir_ / kModuleFile).string(); }
  fs::path file(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
  bool ready_ = false;
};

class ModuleChoice : public ::testing::TestWithParam<ModuleCase> {};

}  // namespace

// A display is there in every case, so only the module keeps the window away.
TEST_P(ModuleChoice, NamesTheModuleAndRunsWithoutAWindowUnlessOneIsRequired) {
  const ModuleCase& c = GetParam();
  REQUIRE_XVFB();
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  PrivateDisplay display;
  ASSERT_TRUE(display.start());
  ProgramCopy copy(c.module);
  ASSERT_TRUE(copy.ready());
  const bool required = c.shell && std::string(c.shell) == "desktop";

  const fs::path errors = copy.file("stderr.txt");
  auto child = ChildProcess::spawn(copy.program(), {}, front_env(program_env, display.name(), c.shell), errors);
  ASSERT_TRUE(child);
  if (required) {
    expect_exit_code(*child, 1);
  } else {
    expect_answer(*child);
    if (c.never_loaded) {
      const auto files = tervanholt::test_support::mapped_files(child->pid());
      ASSERT_TRUE(files.count(copy.program())) << "the maps were not read";
      EXPECT_FALSE(files.count(copy.module()));
    }
    expect_json_lines_front_ends(*child, display.name());
  }
  const std::string text = read_text(errors);
  EXPECT_NE(text.find("the desktop front " + copy.module()), std::string::npos) << text;
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  EXPECT_EQ(text.find("going on without a window") != std::string::npos, !required) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleChoice,
    ::testing::Values(ModuleCase{"Missing", Module::Missing, nullptr, "No such file or directory"},
                      ModuleCase{"NotALibrary", Module::NotALibrary, nullptr, "invalid ELF header"},
                      ModuleCase{"WithoutEntry", Module::WithoutEntry, nullptr, "has no tervanholt_desktop_front"},
                      ModuleCase{"OtherBuild", Module::OtherBuild, nullptr, "another build"},
                      ModuleCase{"MissingWhenTheWindowIsRequired", Module::Missing, "desktop",
                                 "No such file or directory"},
                      ModuleCase{"OtherBuildWhenTheWindowIsRequired", Module::OtherBuild, "desktop", "another build"},
                      ModuleCase{"GroupWritable", Module::GroupWritable, nullptr,
                                 "is not loaded: its group or others may change it", true},
                      ModuleCase{"InAFolderAnyoneMayWriteTo", Module::InOpenFolder, nullptr,
                                 "is not loaded: its folder's group or others may put files in it", true},
                      ModuleCase{"GroupWritableWhenTheWindowIsRequired", Module::GroupWritable, "desktop",
                                 "is not loaded: its group or others may change it", true}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.name); });

// The JSON-lines front asked for never opens the module: one of another
// build beside the program is neither mapped (a module once opened stays)
// nor complained of.
TEST(ModuleChoice, HeadlessNeverOpensTheModule) {
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  ProgramCopy copy(Module::OtherBuild);
  ASSERT_TRUE(copy.ready());
  const fs::path errors = copy.file("stderr.txt");
  auto child = ChildProcess::spawn(copy.program(), {}, front_env(program_env, "", "headless"), errors);
  ASSERT_TRUE(child);
  expect_answer(*child);
  const auto files = tervanholt::test_support::mapped_files(child->pid());
  ASSERT_TRUE(files.count(copy.program())) << "the maps were not read";
  EXPECT_FALSE(files.count(copy.module()));
  child->close_stdin();
  expect_exit_code(*child, 0);
  EXPECT_EQ(read_text(errors).find(kModuleFile), std::string::npos) << read_text(errors);
}
