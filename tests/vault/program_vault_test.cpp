// The vault-key commands of the real program, started twice on one private
// home, session bus and gnome-keyring.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/requirement.h"
#include "vault/vault_key.h"
#include "base/json.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/program_env.h"
#include "vault_fixture.h"

namespace {

namespace fs = std::filesystem;
using tervanholt::base::Json;
using tervanholt::test_support::ChildProcess;
using tervanholt::test_support::PrivateKeyring;
using tervanholt::test_support::ProgramEnv;

// A braced list fills the fields in order: one entry gives a command with an empty argument object
// sent from the main window, and a third entry names another window.
struct Request {
  std::string cmd;
  Json args = Json::object();
  std::string window = "main";
};

// One start of the program: sends each request (numbered from 1 in order),
// closes its input and answers the replies by number.
std::vector<Json> run_program(const std::map<std::string, std::string>& env, const std::vector<Request>& requests) {
  // A copy, because the caller uses the same environment for its next start.
  auto program_env = env;
  program_env["TERVANHOLT_SHELL"] = "headless";
  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, program_env);
  EXPECT_TRUE(child);
  if (!child) return {};
  // All requests are written before the first answer is read, which suits the short lists used
  // here.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Json line = {{"id", i + 1}, {"cmd", requests[i].cmd}, {"args", requests[i].args}, {"window", requests[i].window}};
    EXPECT_TRUE(child->write_line(line.dump()));
  }
  // The end of input is the only signal to finish that the program gets, and the wait below
  // expects it to exit by itself.
  child->close_stdin();
  // One slot for each request, filled by id and not by arrival, so the answers may come in another
  // order than the requests.
  std::vector<Json> answers(requests.size());
  for (std::size_t n = 0; n < requests.size(); ++n) {
    auto line = child->read_line();
    if (!line) {
      ADD_FAILURE() << "answer " << n << " missing";
      break;
    }
    Json j = Json::parse(*line);
    if (!j.contains("id") || !j["id"].is_number_unsigned()) {  // an event
      // An event must not use up an answer's turn, so this cancels the increment that continue
      // runs next. At n = 0 the unsigned value wraps to its maximum and the increment brings it
      // back to 0, which is well defined.
      --n;
      continue;
    }
    // Ids start at 1 and slots at 0, so id 1 fills slot 0. An id of 0 or one past the last request
    // makes at() throw instead of writing outside the vector.
    answers.at(j["id"].get<std::size_t>() - 1) = j;
  }
  const auto status = child->wait();
  // A program killed by a signal fails here as well, since WIFEXITED is true only for a normal
  // exit.
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return answers;
}

class ProgramVault : public ::testing::Test {
 protected:
  // The keyring is only checked for here, not started. Each test that needs one starts its own,
  // and the last test depends on there being none.
  void SetUp() override {
    REQUIRE_PROGRAM_ENV(program_env_);
    REQUIRE_AVAILABLE(PrivateKeyring::available(), "gnome-keyring", "scripts/packages-test.txt");
  }
  // The path is written out instead of being asked from the program's own path code, so a change
  // of the data folder shows up as a failure.
  fs::path data_dir() const { return fs::path(program_env_.home()) / ".local/share/com.dunmere.tervanholt"; }
  std::string sentinel() const { return std::string(tervanholt::app::vault_sentinel_password()); }

  ProgramEnv program_env_;
};

TEST_F(ProgramVault, PrepareAnswersTheSentinelAndTheLegacyCommandsSeeTheOldSnapshot) {
  // The keyring belongs to the test and outlives both starts of the program, so the key made in
  // the first is there for the second.
  PrivateKeyring keyring(program_env_.env());
  ASSERT_TRUE(keyring.start());
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "tervanholt-auth.hold") << "old vault";
  // The order of the requests is the test: the repeated prepare runs in the same process as the
  // first, and the legacy file is looked for before and after its removal, then deleted once more
  // when it is gone.
  auto first = run_program(program_env_.env(), {{"prepare_vault_key"},
                                               {"prepare_vault_key"},
                                               {"legacy_vault_exists"},
                                               {"delete_legacy_vault"},
                                               {"legacy_vault_exists"},
                                               {"delete_legacy_vault"}});
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0]["ok"], sentinel()) << first[0].dump();
  EXPECT_EQ(first[1]["ok"], sentinel());
  // The keyring was empty, so the first request created a key. The legacy file is still there
  // afterwards, so the clean-up that follows a new key does not reach it.
  EXPECT_EQ(first[2]["ok"], true);
  EXPECT_EQ(first[3]["ok"], nullptr);
  EXPECT_EQ(first[4]["ok"], false);
  EXPECT_EQ(first[5]["ok"], nullptr) << "deleting an absent legacy snapshot succeeds";
  EXPECT_FALSE(fs::exists(data_dir() / "tervanholt-auth.hold"));

  // A new vault snapshot is kept across the restart: the key is loaded, not created.
  std::ofstream(data_dir() / tervanholt::app::VAULT_SNAPSHOT_FILE) << "sealed";
  // The text "sealed" is no real vault, which does not matter here: preparing the key does not
  // open the snapshot. Had a new key been created, the file would have been removed.
  auto second = run_program(program_env_.env(), {{"prepare_vault_key"}});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["ok"], sentinel()) << second[0].dump();
  EXPECT_TRUE(fs::exists(data_dir() / tervanholt::app::VAULT_SNAPSHOT_FILE));
}

TEST_F(ProgramVault, VaultSavedThroughThePluginReopensAfterARestart) {
  PrivateKeyring keyring(program_env_.env());
  ASSERT_TRUE(keyring.start());
  const Json pw = {{"password", sentinel()}};
  const Json record = {{"client", "auth"}, {"key", "session"}};
  Json with_value = record;
  with_value["value"] = Json::array({1, 2, 3});
  // The first open comes before the key is prepared and must be refused. The same request is sent
  // again after the prepare, which shows that the refusal does not last for the rest of the
  // process.
  auto first = run_program(program_env_.env(), {{"plugin:vault|initialize", pw},
                                               {"prepare_vault_key"},
                                               {"plugin:vault|initialize", pw},
                                               {"plugin:vault|create_client", {{"client", "auth"}}},
                                               {"plugin:vault|save_store_record", with_value},
                                               {"plugin:vault|save"}});
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0]["err"],
            "the vault key is not ready: prepare_vault_key must succeed before the vault is opened or saved");
  // Starts at 1 because answer 0 is the expected refusal.
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_TRUE(first[i].contains("ok")) << i << " " << first[i].dump();
  const fs::path snapshot = data_dir() / tervanholt::app::VAULT_SNAPSHOT_FILE;
  ASSERT_TRUE(fs::is_regular_file(snapshot));
  // Read after the first program has exited, so these are the final bytes of its save.
  const std::string sealed = tervanholt::test::file_bytes(snapshot);

  auto second = run_program(program_env_.env(), {{"prepare_vault_key"},
                                                {"plugin:vault|initialize", {{"password", "not the sentinel"}}},
                                                {"plugin:vault|initialize", pw},
                                                {"plugin:vault|get_store_record", record},
                                                {"plugin:vault|get_store_record", record, "oauth"},
                                                {"plugin:vault|remove_secret", record},
                                                {"plugin:vault|initialize", {{"secret", 1}}},
                                                {"plugin:vault|destroy"}});
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[0]["ok"], sentinel());
  // Any password other than the sentinel is hashed by itself, without the stored key, so it yields
  // another key and the decryption fails. The sentinel sent next still opens the vault.
  EXPECT_EQ(second[1]["err"], "the vault snapshot could not be decrypted: wrong password or damaged file");
  EXPECT_EQ(second[2]["ok"], nullptr) << second[2].dump();
  // The value can only come from the snapshot file, since this is a new process that has saved
  // nothing.
  EXPECT_EQ(second[3]["ok"], Json::array({1, 2, 3})) << second[3].dump();
  // This request equals the one before it except for its window, so the window alone decides the
  // refusal.
  EXPECT_TRUE(second[4].contains("err")) << "the sign-in window reaches no vault: " << second[4].dump();
  EXPECT_TRUE(second[5].contains("err")) << second[5].dump();
  // The message carries the command name with its plugin prefix, exactly as it was sent.
  EXPECT_EQ(second[6]["err"],
            "invalid args `password` for command `plugin:vault|initialize`: command is missing required key password");
  EXPECT_EQ(second[7]["ok"], nullptr);
  // The second start sends no save, so neither the failed open nor the destroy at the end may
  // change a byte of the file.
  EXPECT_EQ(tervanholt::test::file_bytes(snapshot), sealed);
}

TEST_F(ProgramVault, WithoutASecretServiceThePrepareFailsAndNothingIsWritten) {
  // No keyring is started in this test, so the program finds nobody to ask for the key.
  auto answers = run_program(program_env_.env(), {{"prepare_vault_key"}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].contains("err")) << answers[0].dump();
  EXPECT_EQ(answers[0]["err"].get<std::string>().rfind("OS credential store unavailable: ", 0), 0u)
      << answers[0].dump();
  std::vector<std::string> files;
  // Searches the whole home, not just the data folder, for a key kept in a file instead. The full
  // path is compared, so a file inside a folder with such a name counts too.
  for (const auto& e : fs::recursive_directory_iterator(program_env_.home())) {
    if (e.is_regular_file() && e.path().string().find("keyring") != std::string::npos) files.push_back(e.path());
  }
  // Comparing with an empty list, and not just asking for emptiness, makes a failure print the
  // paths that were found.
  EXPECT_EQ(files, std::vector<std::string>{});
}

}  // namespace
