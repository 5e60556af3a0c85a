// The vault key in a real gnome-keyring on a private session bus: the key
// outlives the process, and a locked keyring never passes for an empty one.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/requirement.h"
#include "vault/vault_key.h"
#include "platform/secret_store.h"
#include "shell/paths.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "vault_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tervanholt::app;
using tervanholt::base::Json;
using tervanholt::platform::KeyringStore;
using tervanholt::test::args;
using tervanholt::test::file_bytes;
using tervanholt::test::VaultRun;
using tervanholt::test_support::PrivateKeyring;
using tervanholt::test_support::PrivateSessionBus;
using tervanholt::test_support::TempHome;

// This process talks to the private bus only; ctest runs each test in a
// process of its own.
class KeyringVault : public ::testing::Test {
 protected:
  // The order matters: the bus has to be up before its address can go into the environment, and
  // the keyring is built from that same environment. Turning the steps round would leave the
  // keyring with an address that does not lead to the private bus.
  void SetUp() override {
    REQUIRE_AVAILABLE(PrivateSessionBus::available() && PrivateKeyring::available(), "dbus-daemon and gnome-keyring",
                      "scripts/packages-test.txt");
    ASSERT_TRUE(bus_.start());
    auto env = home_.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    // The code under test runs inside this process, so the variables are changed here and not just
    // handed to a child. The last argument 1 replaces values that are already set, which keeps the
    // developer's own home and bus out of the test.
    for (const char* key : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                            "DBUS_SESSION_BUS_ADDRESS"}) {
      ::setenv(key, env.at(key).c_str(), 1);
    }
    keyring_ = std::make_unique<PrivateKeyring>(env);
    ASSERT_TRUE(keyring_->start());
  }

  fs::path data_dir() const { return tervanholt::shell::Paths::from_process_env().app_data_dir; }
  fs::path snapshot() const { return data_dir() / VAULT_SNAPSHOT_FILE; }
  std::string sentinel() const { return std::string(vault_sentinel_password()); }
  KeyringStore program_store() const {
    return KeyringStore(vault_service_name(tervanholt::shell::Paths::kIdentifier), VAULT_KEY_ACCOUNT);
  }

  // Members are destroyed in reverse order: the keyring goes first, then the bus it talks on, then
  // the home folder that holds its files.
  TempHome home_;
  PrivateSessionBus bus_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(KeyringVault, KeyCreatedOnceOpensTheSavedVaultAfterARestart) {
  KeyringStore store = program_store();
  {
    // The inner block ends the first run before the second one starts. Its key cell dies with it,
    // so the second run can get the key only from the keyring.
    VaultRun first(store, data_dir());
    ASSERT_EQ(first.prepare(), sentinel());
    ASSERT_TRUE(first.call("initialize", args({{"password", sentinel()}})).has_value());
    ASSERT_TRUE(first.call("create_client", args({{"client", "auth"}})).has_value());
    ASSERT_TRUE(first.call("save_store_record", args({{"client", "auth"}, {"key", "k"}, {"value", Json::array({7})}})));
    ASSERT_TRUE(first.call("save").has_value());
  }
  auto item = store.get();
  // Two layers are checked: the outer one says that the store could be asked, the inner one that
  // it holds an item.
  ASSERT_TRUE(item.has_value() && item->has_value());
  // The item is text: 64 hex digits for a key of 32 bytes.
  EXPECT_EQ((*item)->size(), 64u);

  VaultRun second(store, data_dir());
  ASSERT_EQ(second.prepare(), sentinel());
  EXPECT_EQ(store.get(), item) << "the keyring item is only read once it exists";
  ASSERT_TRUE(second.call("initialize", args({{"password", sentinel()}})).has_value());
  EXPECT_EQ(second.call("get_store_record", args({{"client", "auth"}, {"key", "k"}})), Json::array({7}));
}

TEST_F(KeyringVault, LockedKeyringFailsThePrepareAndKeepsTheSnapshot) {
  KeyringStore store = program_store();
  {
    VaultRun first(store, data_dir());
    ASSERT_TRUE(first.prepare().has_value());
    ASSERT_TRUE(first.call("initialize", args({{"password", sentinel()}})).has_value());
    ASSERT_TRUE(first.call("save").has_value());
  }
  // Taken while the keyring is still open, as the reference for the comparison at the end.
  const std::string before = file_bytes(snapshot());
  ASSERT_TRUE(keyring_->lock_default_collection());

  VaultRun second(store, data_dir());
  auto prepared = second.prepare();
  // If a locked keyring read as empty, prepare would create a new key and remove the snapshot
  // sealed under the old one.
  ASSERT_FALSE(prepared.has_value()) << "a locked keyring must not look empty";
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this prefix.
  EXPECT_EQ(prepared.error().rfind("OS credential store unavailable: ", 0), 0u) << prepared.error();
  EXPECT_NE(prepared.error().find("locked"), std::string::npos) << prepared.error();
  // The cell stays empty, and that is why the sentinel is refused on the next line: there is no
  // key to derive from.
  EXPECT_FALSE(second.cell->get().has_value());
  EXPECT_FALSE(second.call("initialize", args({{"password", sentinel()}})).has_value());
  EXPECT_EQ(file_bytes(snapshot()), before);
}

TEST_F(KeyringVault, NoSecretServiceFailsThePrepareWithoutAKeyFile) {
  // SetUp has already started the keyring, so stopping it leaves a bus that runs with no keyring
  // behind it.
  keyring_->stop();
  KeyringStore store = program_store();
  VaultRun run(store, data_dir());
  auto prepared = run.prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().rfind("OS credential store unavailable: ", 0), 0u) << prepared.error();
  EXPECT_FALSE(fs::exists(data_dir())) << "nothing is written in place of the keyring";
}

}  // namespace
