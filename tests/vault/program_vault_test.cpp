// The vault-key commands of the real program, started twice on one private
// home, session bus and gnome-keyring.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/vault_key.h"
#include "base/json.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/program_env.h"

namespace {

namespace fs = std::filesystem;
using tervanholt::base::Json;
using tervanholt::test_support::ChildProcess;
using tervanholt::test_support::PrivateKeyring;
using tervanholt::test_support::ProgramEnv;

// One start of the program: sends each request (numbered from 1 in order),
// closes its input and answers the replies by number.
std::vector<Json> run_program(const std::map<std::string, std::string>& env,
                              const std::vector<std::pair<std::string, Json>>& requests) {
  auto program_env = env;
  program_env["TERVANHOLT_SHELL"] = "headless";
  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, program_env);
  EXPECT_TRUE(child);
  if (!child) return {};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Json line = {{"id", i + 1}, {"cmd", requests[i].first}, {"args", requests[i].second}};
    EXPECT_TRUE(child->write_line(line.dump()));
  }
  child->close_stdin();
  std::vector<Json> answers(requests.size());
  for (std::size_t n = 0; n < requests.size(); ++n) {
    auto line = child->read_line();
    if (!line) {
      ADD_FAILURE() << "answer " << n << " missing";
      break;
    }
    Json j = Json::parse(*line);
    if (!j.contains("id") || !j["id"].is_number_unsigned()) {  // an event
      --n;
      continue;
    }
    answers.at(j["id"].get<std::size_t>() - 1) = j;
  }
  const auto status = child->wait();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return answers;
}

class ProgramVault : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM_ENV(program_env_);
    if (!PrivateKeyring::available()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "gnome-keyring is needed";
      GTEST_SKIP() << "needs gnome-keyring";
    }
  }
  fs::path data_dir() const { return fs::path(program_env_.home()) / ".local/share/com.dunmere.tervanholt"; }
  std::string sentinel() const { return std::string(tervanholt::app::vault_sentinel_password()); }

  ProgramEnv program_env_;
};

TEST_F(ProgramVault, PrepareAnswersTheSentinelAndTheLegacyCommandsSeeTheOldSnapshot) {
  PrivateKeyring keyring(program_env_.env());
  ASSERT_TRUE(keyring.start());
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "tervanholt-auth.hold") << "old vault";
  auto first = run_program(program_env_.env(), {{"prepare_vault_key", Json::object()},
                                               {"prepare_vault_key", Json::object()},
                                               {"legacy_vault_exists", Json::object()},
                                               {"delete_legacy_vault", Json::object()},
                                               {"legacy_vault_exists", Json::object()},
                                               {"delete_legacy_vault", Json::object()}});
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0]["ok"], sentinel()) << first[0].dump();
  EXPECT_EQ(first[1]["ok"], sentinel());
  EXPECT_EQ(first[2]["ok"], true);
  EXPECT_EQ(first[3]["ok"], nullptr);
  EXPECT_EQ(first[4]["ok"], false);
  EXPECT_EQ(first[5]["ok"], nullptr) << "deleting an absent legacy snapshot succeeds";
  EXPECT_FALSE(fs::exists(data_dir() / "tervanholt-auth.hold"));

  // A new vault snapshot is kept across the restart: the key is loaded, not created.
  std::ofstream(data_dir() / tervanholt::app::VAULT_SNAPSHOT_FILE) << "sealed";
  auto second = run_program(program_env_.env(), {{"prepare_vault_key", Json::object()}});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["ok"], sentinel()) << second[0].dump();
  EXPECT_TRUE(fs::exists(data_dir() / tervanholt::app::VAULT_SNAPSHOT_FILE));
}

TEST_F(ProgramVault, WithoutASecretServiceThePrepareFailsAndNothingIsWritten) {
  auto answers = run_program(program_env_.env(), {{"prepare_vault_key", Json::object()}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].contains("err")) << answers[0].dump();
  EXPECT_EQ(answers[0]["err"].get<std::string>().rfind("OS credential store unavailable: ", 0), 0u)
      << answers[0].dump();
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(program_env_.home())) {
    if (e.is_regular_file() && e.path().string().find("keyring") != std::string::npos) files.push_back(e.path());
  }
  EXPECT_EQ(files, std::vector<std::string>{});
}

}  // namespace
