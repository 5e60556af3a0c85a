// Loading, creating and deriving the vault key over an in-memory store.
#include "vault/vault_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3_hash.h"
#include "capture/log_capture.h"
#include "memory_secret_store.h"
#include "support/b3sum.h"
#include "support/process.h"
#include "support/requirement.h"

namespace {

namespace fs = std::filesystem;
using namespace tervanholt::app;
using tervanholt::base::hex_lower;
using tervanholt::test::MemorySecretStore;
using tervanholt::test_support::TempHome;
using tervanholt::testing::LogCapture;
using Kind = VaultKeyError::Kind;

// 64 digits for 32 bytes. The letters among them give the upper-case form below something to
// change.
constexpr const char* KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// The log captures below listen to this target, so the expected lines and their counts concern the
// vault key code alone.
constexpr const char* LOG_TARGET = "tervanholt_lib::vault_key";

std::string hex(const SecureBytes& b) { return hex_lower(b.span()); }

// Turns hex text into key bytes through load_or_create itself, with a throwaway store that already
// holds the text. The text must therefore be one of the accepted forms.
SecureBytes key_of(std::string_view hex_text) {
  auto loaded = [&] {
    MemorySecretStore store;
    store.item = std::string(hex_text);
    return load_or_create(store);
  }();
  EXPECT_TRUE(loaded.has_value());
  return std::move(loaded->key);
}

TEST(LoadOrCreate, ReadsStoredTextInEveryAcceptedForm) {
  const std::string upper = [] {
    std::string s = KEY_HEX;
    // The cast to unsigned char comes first because toupper is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // White space is dropped at both ends and digits may be in either case. A space between the
  // digits is another matter and is refused in the next test.
  for (const std::string& stored : {std::string(KEY_HEX), upper, std::string(KEY_HEX) + "\n",
                                   "  \t" + std::string(KEY_HEX) + "\r\n "}) {
    MemorySecretStore store;
    store.item = stored;
    auto loaded = load_or_create(store);
    ASSERT_TRUE(loaded.has_value()) << stored << ": " << loaded.error().message();
    EXPECT_EQ(hex(loaded->key), KEY_HEX) << stored;
    EXPECT_FALSE(loaded->created);
    // An upper-case or padded item is not written back in a tidier form.
    EXPECT_EQ(store.sets, 0);
    EXPECT_EQ(store.item, stored) << "the item is only read";
  }
}

TEST(LoadOrCreate, MalformedTextFailsAndIsLeftAlone) {
  const std::string k = KEY_HEX;
  // The wrong lengths are 63, 66, 62 and 0 digits. Three cases have the right length of 64 bytes
  // and fail on content: a "g" at the end, a space in place of one digit (31 + 1 + 32), and 62
  // digits followed by one two-byte UTF-8 letter.
  for (const std::string& stored : {k.substr(0, 63), k + "ab", k.substr(0, 62), k.substr(0, 63) + "g",
                                   k.substr(0, 31) + " " + k.substr(32), std::string(), std::string("  \n"),
                                   k.substr(0, 62) + "\xc3\xa9"}) {
    MemorySecretStore store;
    store.item = stored;
    auto loaded = load_or_create(store);
    ASSERT_FALSE(loaded.has_value()) << stored;
    EXPECT_EQ(loaded.error().message(), "stored vault key is malformed") << stored;
    // Bad text must not count as a missing key: writing a new key over it would give up for good
    // the snapshot sealed under the old one.
    EXPECT_EQ(store.sets, 0) << stored;
    EXPECT_EQ(store.item, stored);
  }
}

TEST(LoadOrCreate, AbsentKeyIsCreatedStoredAndReadBack) {
  MemorySecretStore store;
  auto loaded = load_or_create(store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->created);
  ASSERT_TRUE(store.item.has_value());
  EXPECT_EQ(*store.item, hex(loaded->key));
  EXPECT_EQ(store.item->size(), 64u);
  EXPECT_EQ(store.item->find_first_not_of("0123456789abcdef"), std::string::npos) << *store.item;
  EXPECT_EQ(store.sets, 1);
  // The first read finds nothing, and the second, after the write, checks that the store really
  // kept the key.
  EXPECT_EQ(store.gets, 2);
  // Two creations give two different keys.
  MemorySecretStore other;
  EXPECT_NE(hex(load_or_create(other)->key), hex(loaded->key));
}

TEST(LoadOrCreate, StoreFailuresAndLostWritesAreErrors) {
  // Each script sets up one fault in a fresh store. The changed write puts a well-formed key in
  // place of the new one, so only a comparison with the key that was written can notice it.
  struct Case {
    const char* name;
    void (*script)(MemorySecretStore&);
    std::string message;
  } cases[] = {
      {"get fails", [](MemorySecretStore& s) { s.get_error = "Cannot autolaunch D-Bus"; }, "Cannot autolaunch D-Bus"},
      {"set fails", [](MemorySecretStore& s) { s.set_error = "Cannot create an item in a locked collection"; },
       "Cannot create an item in a locked collection"},
      {"write dropped", [](MemorySecretStore& s) { s.drop_writes = true; },
       "credential store did not persist the vault key"},
      {"write changed", [](MemorySecretStore& s) { s.replace_writes_with = KEY_HEX; },
       "credential store did not persist the vault key"},
  };
  for (const auto& c : cases) {
    MemorySecretStore store;
    c.script(store);
    auto loaded = load_or_create(store);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    // The store's own message comes through unchanged at this level. The prefix about the
    // credential store is added later, by prepare_vault_key.
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

class PrepareVaultKey : public ::testing::Test {
 protected:
  // The fixture names this folder but does not make it, so a test that needs it there has to
  // create it.
  fs::path data_dir() const { return fs::path(home_.path()) / "data"; }
  fs::path snapshot() const { return data_dir() / VAULT_SNAPSHOT_FILE; }
  // Only the presence of the file counts in these tests, so its content need not be a real vault.
  void write_snapshot() const {
    fs::create_directories(data_dir());
    std::ofstream(snapshot()) << "sealed";
  }

  TempHome home_;
  VaultKeyCell cell_;
  MemorySecretStore store_;
};

TEST_F(PrepareVaultKey, SecondCallAnswersFromTheCellWithoutTheStore) {
  store_.item = KEY_HEX;
  auto first = prepare_vault_key(store_, cell_, data_dir());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, vault_sentinel_password());
  // One read is enough for a key that is already stored; the second read belongs to creation.
  EXPECT_EQ(store_.gets, 1);
  store_.item.reset();  // even a lost item is not looked at again
  auto second = prepare_vault_key(store_, cell_, data_dir());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, vault_sentinel_password());
  EXPECT_EQ(store_.gets, 1);
  EXPECT_EQ(store_.sets, 0);
  ASSERT_TRUE(cell_.get().has_value());
  // The answer to the caller is just the sentinel. The key itself is to be found in the cell.
  EXPECT_EQ(hex_lower(*cell_.get()), KEY_HEX);
}

TEST_F(PrepareVaultKey, FailureIsWrappedAndNothingIsCached) {
  // One digit short, so the load fails although the store itself works.
  store_.item = std::string(KEY_HEX).substr(0, 63);
  LogCapture logs(LOG_TARGET);
  auto failed = prepare_vault_key(store_, cell_, data_dir());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "OS credential store unavailable: stored vault key is malformed");
  EXPECT_EQ(logs.count("warning [Vault] OS credential store unavailable: stored vault key is malformed"), 1u);
  // The cell accepts only its first value, so anything left in it by a failed call would shut out
  // the right key later.
  EXPECT_FALSE(cell_.get().has_value());
  // The next call starts again from the store.
  store_.item = KEY_HEX;
  ASSERT_TRUE(prepare_vault_key(store_, cell_, data_dir()).has_value());
  EXPECT_EQ(store_.gets, 2);
  EXPECT_EQ(hex_lower(*cell_.get()), KEY_HEX);
}

TEST_F(PrepareVaultKey, NewKeyRemovesTheSnapshotOfTheOldOne) {
  // The store is empty, so the call below must create a key. A snapshot sealed under a lost key
  // cannot be opened with the new one, which is why it is removed.
  write_snapshot();
  LogCapture logs(LOG_TARGET);
  ASSERT_TRUE(prepare_vault_key(store_, cell_, data_dir()).has_value());
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_EQ(logs.count("warning [Vault] new vault key: removed the vault keyed by the previous one"), 1u);
}

TEST_F(PrepareVaultKey, LoadedKeyKeepsTheSnapshot) {
  write_snapshot();
  // The counterpart of the test above: with the key found in the store, the same snapshot can
  // still be opened and has to stay.
  store_.item = KEY_HEX;
  ASSERT_TRUE(prepare_vault_key(store_, cell_, data_dir()).has_value());
  EXPECT_TRUE(fs::exists(snapshot()));
}

TEST_F(PrepareVaultKey, NewKeyWithoutSnapshotLogsNothingAboutIt) {
  LogCapture logs(LOG_TARGET);
  ASSERT_TRUE(prepare_vault_key(store_, cell_, data_dir()).has_value());
  // The whole list is compared, so creating a key without an old snapshot must log no line at all
  // on this target.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST_F(PrepareVaultKey, SnapshotThatCannotBeRemovedIsLoggedAndTheCallSucceeds) {
  fs::create_directories(snapshot());  // a folder of that name
  LogCapture logs(LOG_TARGET);
  auto r = prepare_vault_key(store_, cell_, data_dir());
  // Losing the old snapshot is only a clean-up step. Its failure is logged, while the new key is
  // stored and usable, so the caller still gets a success.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(fs::is_directory(snapshot()));
  EXPECT_EQ(logs.count("error [Vault] could not remove the vault keyed by the previous key: Is a directory (os error 21)"),
            1u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(cell_.get().has_value());
}

// Eight threads race to set the same cell and then read it at once, so a reader may run while
// another thread is still setting.
TEST(VaultKeyCellTest, FirstSetterWinsAndReadersSeeOneValue) {
  VaultKeyCell cell;
  EXPECT_FALSE(cell.get().has_value());
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto key = SecureBytes::allocate(VAULT_KEY_SIZE);
      // The first byte is 1 to 8 depending on the thread, never 0, so a reader that sees 0 has met
      // a key that was not completely set.
      key->data()[0] = static_cast<std::uint8_t>(i + 1);
      if (cell.set(std::move(*key))) ++winners;
      for (int n = 0; n < 100; ++n) {
        if (auto k = cell.get()) {
          EXPECT_NE((*k)[0], 0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // set() reports whether its key was taken, and out of eight attempts exactly one may succeed.
  EXPECT_EQ(winners.load(), 1);
  const auto first = cell.get();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(cell.set(key_of(KEY_HEX)));
  EXPECT_EQ((*cell.get())[0], (*first)[0]);
}

// The b3sum command serves as an independent reference, so the expected hashes do not come from
// the code under test.
TEST(DeriveKey, SentinelWithKeyIsKeyDerivationAndOtherPasswordsArePlainHashes) {
  REQUIRE_AVAILABLE(tervanholt::test_support::b3sum_available(), "b3sum", "scripts/packages-test.txt");
  const SecureBytes key = key_of(KEY_HEX);
  auto derived = derive_key(vault_sentinel_password(), VaultKeyView(key.data(), VAULT_KEY_SIZE));
  ASSERT_TRUE(derived.has_value());
  // For the sentinel the stored key is the input of BLAKE3's key derivation mode, under the fixed
  // context string. The text of the sentinel itself does not enter the result.
  EXPECT_EQ(std::optional(hex(*derived)),
            tervanholt::test_support::b3sum_hex(key.span(), {"--derive-key", std::string(vault_key_context())}));
  const std::string sentinel(vault_sentinel_password());
  // The last two passwords miss the sentinel by one character, one longer and one shorter, so only
  // an exact match may select the stored key. The empty password is hashed like any other.
  for (const std::string& password : {std::string("correct horse"), std::string(), sentinel + " ",
                                     sentinel.substr(0, sentinel.size() - 1)}) {
    const std::vector<std::uint8_t> bytes(password.begin(), password.end());
    // The key makes no difference to any other password.
    for (const bool with_key : {false, true}) {
      auto hashed = derive_key(password, with_key ? std::optional(VaultKeyView(key.data(), VAULT_KEY_SIZE))
                                                  : std::nullopt);
      ASSERT_TRUE(hashed.has_value()) << password;
      EXPECT_EQ(std::optional(hex(*hashed)), tervanholt::test_support::b3sum_hex(bytes)) << password;
    }
  }
}

// A key made up on the spot would seal a vault that no later start could open, so the missing key
// has to be an error.
TEST(DeriveKey, SentinelWithoutKeyIsRefusedNeverAThrowawayKey) {
  LogCapture logs(LOG_TARGET);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = derive_key(vault_sentinel_password(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::NotPrepared);
  }
  // Two attempts give two log lines: the refusal is neither remembered nor silenced after the
  // first.
  EXPECT_EQ(logs.count("error [Vault] keyring vault opened before prepare_vault_key"), 2u);
}

TEST(BuildSettings, SentinelAndContextHaveTheirFixedForm) {
  // These checks cover the lengths only. The context string takes part in the derivation, so a
  // change to it gives another key, and snapshots sealed before the change no longer open.
  EXPECT_EQ(vault_sentinel_password().size(), 34u);
  EXPECT_EQ(vault_key_context().size(), 59u);
}

class LegacyVault : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path(); }
  TempHome home_;
};

TEST_F(LegacyVault, ExistsOnlyForARegularFile) {
  EXPECT_FALSE(legacy_vault_exists(dir()));
  // A folder under the legacy name does not count as a vault. It is empty, so the plain remove
  // below can clear it and make room for the file.
  fs::create_directory(vault_file_path(dir()));
  EXPECT_FALSE(legacy_vault_exists(dir()));
  fs::remove(vault_file_path(dir()));
  std::ofstream(vault_file_path(dir())) << "old";
  EXPECT_TRUE(legacy_vault_exists(dir()));
  EXPECT_EQ(vault_file_path(dir()).filename(), "tervanholt-auth.hold");
}

TEST_F(LegacyVault, DeleteSucceedsWhenAbsentAndLeavesAFolderAlone) {
  // Nothing to delete counts as success, so a caller need not ask first whether the file exists.
  EXPECT_TRUE(delete_legacy_vault(dir()).has_value());
  std::ofstream(vault_file_path(dir())) << "old";
  EXPECT_TRUE(delete_legacy_vault(dir()).has_value());
  EXPECT_FALSE(fs::exists(vault_file_path(dir())));
  fs::create_directory(vault_file_path(dir()));
  auto r = delete_legacy_vault(dir());
  ASSERT_FALSE(r.has_value());
  // The error is the bare system text, without the prefix that the key errors carry.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(vault_file_path(dir())));
}

}  // namespace
