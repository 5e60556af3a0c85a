// The Secret Service store against a real gnome-keyring on a private bus.
#include "platform/secret_store.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_keyring.h"
#include "support/process.h"
#include "support/requirement.h"
#include "support/session_bus.h"

namespace {

using tervanholt::platform::KeyringStore;
using tervanholt::test_support::PrivateKeyring;
using tervanholt::test_support::PrivateSessionBus;
using tervanholt::test_support::TempHome;

constexpr const char* SERVICE = "com.dunmere.tervanholt.test";
constexpr const char* ACCOUNT = "vault-key-test";

// The text found, or a marker that says what came instead.
std::string text(const std::expected<std::optional<std::string>, std::string>& got) {
  if (!got) return "<error: " + got.error() + ">";
  return got->value_or("<absent>");
}

// The process's session bus and home point into the test's own, so
// libsecret can only reach the private bus. Each test runs in a process of
// its own (ctest), so the process-wide bus connection is this test's.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_AVAILABLE(PrivateSessionBus::available() && PrivateKeyring::available(), "dbus-daemon and gnome-keyring",
                      "scripts/packages-test.txt");
    ASSERT_TRUE(bus_.start());
    env_ = home_.env();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    for (const char* key : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                            "DBUS_SESSION_BUS_ADDRESS"}) {
      ::setenv(key, env_.at(key).c_str(), 1);
    }
  }

  // Every file below the private home.
  std::vector<std::string> files_in_home() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  TempHome home_;
  PrivateSessionBus bus_;
  std::map<std::string, std::string> env_;
};

TEST_F(SecretStoreTest, StoresReadsBackReplacesAndReportsAbsent) {
  PrivateKeyring keyring(env_);
  ASSERT_TRUE(keyring.start());
  KeyringStore store(SERVICE, ACCOUNT);
  auto first = store.get();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->has_value());

  ASSERT_TRUE(store.set("0123abcd").has_value());
  EXPECT_EQ(text(store.get()), "0123abcd");
  ASSERT_TRUE(store.set("replaced\n").has_value());
  // A second store object over the same item sees the same text.
  EXPECT_EQ(text(KeyringStore(SERVICE, ACCOUNT).get()), "replaced\n");
  // Service and account together name the item.
  for (const auto& [service, account] : std::vector<std::pair<std::string, std::string>>{
           {SERVICE, "other-account"}, {"com.example.other", ACCOUNT}}) {
    auto other = KeyringStore(service, account).get();
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_FALSE(other->has_value()) << service << " " << account;
  }
}

TEST_F(SecretStoreTest, LockedKeyringIsAnErrorNeverAbsent) {
  PrivateKeyring keyring(env_);
  ASSERT_TRUE(keyring.start());
  KeyringStore store(SERVICE, ACCOUNT);
  ASSERT_TRUE(store.set("stored-before-lock").has_value());
  ASSERT_TRUE(keyring.lock_default_collection());
  // No prompter runs on the private bus, so the unlock is dismissed.
  auto locked = store.get();
  ASSERT_FALSE(locked.has_value()) << "a locked item was reported as " << (locked->has_value() ? "found" : "absent");
  EXPECT_NE(locked.error().find("locked"), std::string::npos) << locked.error();
  EXPECT_FALSE(store.set("new text").has_value());
}

TEST_F(SecretStoreTest, NoSecretServiceFailsAndWritesNoFile) {
  // The bus runs, but nothing serves secrets on it.
  KeyringStore store(SERVICE, ACCOUNT);
  auto got = store.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  auto set = store.set("0123abcd");
  ASSERT_FALSE(set.has_value());
  EXPECT_FALSE(set.error().empty());
  EXPECT_EQ(files_in_home(), std::vector<std::string>{});
}

TEST_F(SecretStoreTest, NoSessionBusFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home_.path() + "/no-bus").c_str(), 1);
  ::unsetenv("DISPLAY");
  auto got = KeyringStore(SERVICE, ACCOUNT).get();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  EXPECT_FALSE(KeyringStore(SERVICE, ACCOUNT).set("x").has_value());
}

}  // namespace
