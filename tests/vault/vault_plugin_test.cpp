// The vault stand-in: snapshots sealed under the vault key, opened, saved
// and reopened, and every way an open can fail without touching the file.
#include "vault/vault_plugin.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault/vault_contents.h"
#include "vault/vault_key.h"
#include "vault/vault_snapshot.h"
#include "memory_secret_store.h"
#include "support/process.h"
#include "vault_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tervanholt::app;
using tervanholt::base::Json;
using tervanholt::test::args;
using tervanholt::test::file_bytes;
using tervanholt::test::MemorySecretStore;
using tervanholt::test::VaultRun;
using tervanholt::test_support::TempHome;

// Includes 0 and 255, the two ends of what a byte can hold, so a value lost or changed at either
// end shows up in the comparison.
const Json TOKEN = Json::array({0, 1, 2, 250, 255});

class VaultPluginTest : public ::testing::Test {
 protected:
  // The fixture only names this nested folder and does not make it. Saving the first snapshot has
  // to work without it.
  fs::path data_dir() const { return fs::path(home_.path()) / "share" / "com.dunmere.tervanholt"; }
  fs::path snapshot() const { return data_dir() / VAULT_SNAPSHOT_FILE; }
  std::string sentinel() const { return std::string(vault_sentinel_password()); }

  // Opens with the password, makes a client with one record and saves.
  void create_and_save(VaultRun& run, const std::string& password) {
    // A failed fatal assertion leaves only this helper, and the calling test goes on, so one fault
    // here can be followed by further failures there. A run that is given the sentinel must have
    // its key prepared before it comes here.
    ASSERT_TRUE(run.call("initialize", args({{"password", password}})).has_value());
    ASSERT_TRUE(run.call("create_client", args({{"client", "auth"}})).has_value());
    ASSERT_TRUE(run.call("save_store_record", args({{"client", "auth"}, {"key", "session"}, {"value", TOKEN}})));
    // Changes to records stay in memory until this call writes them to the snapshot.
    auto saved = run.call("save");
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  TempHome home_;
  MemorySecretStore store_;
};

TEST_F(VaultPluginTest, SavedVaultReopensWithTheSentinelAfterARestart) {
  {
    // The block ends the first run, and its key cell with it. Only the store and the data folder
    // carry over to the second run.
    VaultRun first(store_, data_dir());
    ASSERT_EQ(first.prepare(), sentinel());
    create_and_save(first, sentinel());
  }
  ASSERT_TRUE(fs::is_regular_file(snapshot()));
  struct stat st {};
  ASSERT_EQ(::stat(snapshot().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: a mode of 0100600 becomes 0600,
  // which lets the owner read and write and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The data folder holds the snapshot and nothing left over from writing it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
  // Nothing of the record is readable in the file.
  EXPECT_EQ(file_bytes(snapshot()).find("session"), std::string::npos);

  VaultRun second(store_, data_dir());  // a new process: empty cell, same keyring item
  ASSERT_EQ(second.prepare(), sentinel());
  // Checked before the open because a missing snapshot is no error there: the vault would simply
  // start empty, and the cause would show only at the next call.
  ASSERT_TRUE(fs::exists(snapshot())) << "a loaded key keeps the snapshot";
  ASSERT_TRUE(second.call("initialize", args({{"password", sentinel()}})).has_value());
  ASSERT_TRUE(second.call("load_client", args({{"client", "auth"}})).has_value());
  EXPECT_EQ(second.call("get_store_record", args({{"client", "auth"}, {"key", "session"}})), TOKEN);
  // A missing record in a known client answers null, while an unknown client is an error.
  EXPECT_EQ(second.call("get_store_record", args({{"client", "auth"}, {"key", "other"}})), Json(nullptr));
}

TEST_F(VaultPluginTest, WrongPasswordFailsAndLeavesTheSnapshotAlone) {
  VaultRun run(store_, data_dir());
  ASSERT_TRUE(run.prepare().has_value());
  create_and_save(run, sentinel());
  const std::string before = file_bytes(snapshot());

  // This run holds the right key, so the password is the only thing that can make the open fail.
  VaultRun later(store_, data_dir());
  ASSERT_TRUE(later.prepare().has_value());
  // The sentinel with one more letter is treated as an ordinary password: it is hashed by itself
  // and misses the stored key.
  for (const std::string& wrong : {std::string("hunter2"), std::string(), sentinel() + "x"}) {
    auto opened = later.call("initialize", args({{"password", wrong}}));
    ASSERT_FALSE(opened.has_value()) << wrong;
    EXPECT_EQ(opened.error(), "the vault snapshot could not be decrypted: wrong password or damaged file");
    // A failed open leaves no vault open. If it left an empty one, this save would replace the
    // good snapshot with it.
    EXPECT_EQ(later.call("save").error(), "the vault is not open: initialize it first");
  }
  EXPECT_EQ(file_bytes(snapshot()), before);
}

TEST_F(VaultPluginTest, SentinelBeforePrepareIsRefusedAndWritesNothing) {
  VaultRun run(store_, data_dir());
  auto opened = run.call("initialize", args({{"password", sentinel()}}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            "the vault key is not ready: prepare_vault_key must succeed before the vault is opened or saved");
  // With nothing open, saving and adding a client are refused as well, so no path leads to a file
  // written without the key.
  EXPECT_FALSE(run.call("save").has_value());
  EXPECT_FALSE(run.call("create_client", args({{"client", "auth"}})).has_value());
  EXPECT_FALSE(fs::exists(snapshot()));
  // Opening does not fetch the key by itself. Only prepare goes to the store, so the caller has to
  // run it first.
  EXPECT_EQ(store_.gets, 0);
  // Once the key is prepared the same call succeeds.
  ASSERT_TRUE(run.prepare().has_value());
  EXPECT_TRUE(run.call("initialize", args({{"password", sentinel()}})).has_value());
}

// The same refusal when there is something to lose: the snapshot of an earlier run must come
// through an early open and an early save unchanged.
TEST_F(VaultPluginTest, SentinelBeforePrepareKeepsAnExistingSnapshot) {
  {
    VaultRun first(store_, data_dir());
    ASSERT_TRUE(first.prepare().has_value());
    create_and_save(first, sentinel());
  }
  const std::string before = file_bytes(snapshot());
  VaultRun early(store_, data_dir());
  EXPECT_FALSE(early.call("initialize", args({{"password", sentinel()}})).has_value());
  EXPECT_FALSE(early.call("save").has_value());
  EXPECT_EQ(file_bytes(snapshot()), before);
}

TEST_F(VaultPluginTest, DamagedSnapshotsAreErrorsAndStayAsTheyAre) {
  VaultRun run(store_, data_dir());
  ASSERT_TRUE(run.prepare().has_value());
  create_and_save(run, sentinel());
  // The damaged forms below are all made from these bytes, so each case differs from a working
  // snapshot in one respect only.
  const std::string good = file_bytes(snapshot());
  const std::string decrypt_error = "the vault snapshot could not be decrypted: wrong password or damaged file";
  const std::string not_a_vault = "the vault snapshot is not a vault file";
  // Two messages divide the cases. A file with a wrong magic, or one that ends with or before its
  // header, is not a vault at all. Any other change breaks the sealed part, where a damaged byte
  // and a wrong key look the same and so share one message.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a flipped byte in the sealed part", [&] { auto s = good; s[s.size() / 2 + 20] ^= 1; return s; }(), decrypt_error},
      {"a flipped byte in the magic", [&] { auto s = good; s[7] ^= 1; return s; }(), not_a_vault},
      {"the tag cut off", good.substr(0, good.size() - 1), decrypt_error},
      {"a byte appended", good + "x", decrypt_error},
      {"the header only", good.substr(0, 8 + 24), not_a_vault},
      {"empty", std::string(), not_a_vault},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the vault is opened. Truncating keeps the tail of a longer earlier case out of a
    // shorter one.
    std::ofstream(snapshot(), std::ios::binary | std::ios::trunc) << c.bytes;
    VaultRun later(store_, data_dir());
    // The store still holds the first run's key, so it is loaded and the file stays. A newly
    // created key would have removed the damaged snapshot before it could be tried.
    ASSERT_TRUE(later.prepare().has_value());
    auto opened = later.call("initialize", args({{"password", sentinel()}}));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    // An open that fails must not repair, replace or delete the file.
    EXPECT_EQ(file_bytes(snapshot()), c.bytes) << c.name;
  }
}

TEST_F(VaultPluginTest, SnapshotThatIsNoRegularFileIsAnError) {
  fs::create_directories(snapshot());
  VaultRun run(store_, data_dir());
  // The store is empty, so this creates a key and then fails to remove the folder that stands
  // where the snapshot belongs. That failure is only logged, and the folder is still there for the
  // open.
  ASSERT_TRUE(run.prepare().has_value());
  auto opened = run.call("initialize", args({{"password", sentinel()}}));
  ASSERT_FALSE(opened.has_value());
  // Something that exists but cannot be read is not the same as no snapshot, so no empty vault is
  // opened in its place.
  EXPECT_EQ(opened.error(), "could not read the vault snapshot: Is a directory (os error 21)");
}

TEST_F(VaultPluginTest, RecordsCanBeReplacedRemovedAndDestroyDropsUnsavedChanges) {
  VaultRun run(store_, data_dir());
  ASSERT_TRUE(run.prepare().has_value());
  create_and_save(run, sentinel());
  const Json other = Json::array({9});
  // Saving under a key that exists replaces its value without an error.
  ASSERT_TRUE(run.call("save_store_record", args({{"client", "auth"}, {"key", "session"}, {"value", other}})));
  EXPECT_EQ(run.call("get_store_record", args({{"client", "auth"}, {"key", "session"}})), other);
  // Removal answers the value it took out, so the second removal of the same key answers null.
  EXPECT_EQ(run.call("remove_store_record", args({{"client", "auth"}, {"key", "session"}})), other);
  EXPECT_EQ(run.call("remove_store_record", args({{"client", "auth"}, {"key", "session"}})), Json(nullptr));
  // Nothing has been saved since create_and_save, so the file still holds the first value although
  // the record is gone from memory.
  const std::string saved = file_bytes(snapshot());
  // Closes the open vault without saving it, and leaves the file in place.
  EXPECT_EQ(run.call("destroy"), Json(nullptr));
  EXPECT_EQ(run.call("get_store_record", args({{"client", "auth"}, {"key", "session"}})).error(),
            "the vault is not open: initialize it first");
  EXPECT_EQ(file_bytes(snapshot()), saved);
  // Reopened: the last saved state, not the removal.
  ASSERT_TRUE(run.call("initialize", args({{"password", sentinel()}})).has_value());
  // The reopening needed no second prepare, since the key cell belongs to the run and destroy does
  // not empty it.
  EXPECT_EQ(run.call("get_store_record", args({{"client", "auth"}, {"key", "session"}})), TOKEN);
}

TEST_F(VaultPluginTest, BadArgumentsAndUnknownClientsAreClearErrors) {
  VaultRun run(store_, data_dir());
  ASSERT_TRUE(run.prepare().has_value());
  // There is no snapshot yet, so this opens a new and empty vault.
  ASSERT_TRUE(run.call("initialize", args({{"password", sentinel()}})).has_value());
  ASSERT_TRUE(run.call("create_client", args({{"client", "auth"}})).has_value());
  // The expected texts are compared whole, because they name the argument, the command and the
  // reason. In the byte array case 256 is the first value that no longer fits into a byte.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"initialize", Json::object(), "invalid args `password` for command `initialize`: command is missing required key password"},
      {"initialize", args({{"password", 5}}), "invalid args `password` for command `initialize`: expected a string"},
      {"create_client", args({{"client", "auth"}}), "the vault already has a client named \"auth\""},
      {"load_client", args({{"client", "nobody"}}), "the vault has no client named \"nobody\""},
      {"get_store_record", args({{"client", "nobody"}, {"key", "k"}}), "the vault has no client named \"nobody\""},
      {"get_store_record", args({{"client", "auth"}}),
       "invalid args `key` for command `get_store_record`: command is missing required key key"},
      {"save_store_record", args({{"client", "auth"}, {"key", "k"}}),
       "invalid args `value` for command `save_store_record`: command is missing required key value"},
      {"save_store_record", args({{"client", "auth"}, {"key", "k"}, {"value", Json::array({1, 256})}}),
       "invalid args `value` for command `save_store_record`: invalid value: integer `256`, expected u8"},
      {"remove_secret", Json::object(), "vault command remove_secret is not supported on this platform"},
      {"execute_procedure", Json::object(), "vault command execute_procedure is not supported on this platform"},
  };
  // All cases run against the same open vault, one after the other. The last check then expects
  // null for record "k": an error would mean that the vault or its client was lost, and a value
  // that a refused save had stored something.
  for (const auto& c : cases) {
    auto r = run.call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
  // None of the failures changed the open vault.
  EXPECT_EQ(run.call("get_store_record", args({{"client", "auth"}, {"key", "k"}})), Json(nullptr));
}

TEST_F(VaultPluginTest, AnOtherPasswordGivesAnIndependentVault) {
  // Neither run is prepared in this test, so both key cells stay empty and the password alone has
  // to give the key.
  VaultRun run(store_, data_dir());
  create_and_save(run, "a password of the user's");
  VaultRun later(store_, data_dir());
  ASSERT_TRUE(later.call("initialize", args({{"password", "a password of the user's"}})).has_value());
  // The second run derives the same key from the same password, so it can read what the first one
  // saved.
  EXPECT_EQ(later.call("get_store_record", args({{"client", "auth"}, {"key", "session"}})), TOKEN);
  EXPECT_EQ(store_.gets, 0) << "a password of the user's needs no keyring";
}

TEST(VaultContentsForm, RoundTripsAndRefusesDamagedForms) {
  VaultContents contents;
  // Naming the client is enough to insert it, which gives a client with no records at all.
  contents.clients["empty"];
  // The leading zeros would be lost if the bytes were handled as text that ends at a zero.
  contents.clients["auth"]["token"] = RecordBytes{0, 0, 1, 255};
  // An empty record name with an empty value is allowed and must not be mistaken for a missing
  // one.
  contents.clients["auth"][""] = RecordBytes{};
  // 70000 bytes are more than a 16-bit length can hold: it would wrap to 70000 - 65536 = 4464 and
  // the comparison would fail. The client name has letters outside ASCII.
  contents.clients["\xc3\xa9t\xc3\xa9"]["k"] = RecordBytes(70000, 7);
  auto bytes = encode_vault_contents(contents);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = decode_vault_contents(bytes->span());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->clients, contents.clients);

  // Only a view into the encoded bytes, which have to stay alive for as long as the cuts below are
  // made.
  const auto whole = bytes->span();
  // Every cut has to be refused, from nothing at all to a form that lacks just its last byte. A
  // shorter form must never pass as a vault with fewer records.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, whole.size() / 2, whole.size() - 1}) {
    EXPECT_FALSE(decode_vault_contents(whole.first(cut)).has_value()) << cut;
  }
  std::vector<std::uint8_t> longer(whole.begin(), whole.end());
  longer.push_back(0);
  // One byte too many is refused too: the decoder has to use up its input exactly.
  EXPECT_FALSE(decode_vault_contents(longer).has_value());
  // A count far beyond the bytes there are.
  const std::vector<std::uint8_t> huge_count{0xff, 0xff, 0xff, 0xff};
  // The count has to be checked against the bytes that are left, and not believed before the
  // entries are read.
  EXPECT_FALSE(decode_vault_contents(huge_count).has_value());
  // The same client twice.
  const std::vector<std::uint8_t> twice{2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0};
  // Accepting the repeat would mean that one entry silently takes the place of the other or is
  // mixed with it.
  EXPECT_FALSE(decode_vault_contents(twice).has_value());
}

TEST(VaultSnapshotFile, FailedWriteKeepsTheOldSnapshotAndLeavesNoTemporaryFile) {
  TempHome home;
  const fs::path dir = fs::path(home.path()) / "data";
  const fs::path file = dir / VAULT_SNAPSHOT_FILE;
  std::vector<std::uint8_t> key(VAULT_KEY_SIZE, 3);
  const std::vector<std::uint8_t> contents{1, 2, 3};
  // The folder for the snapshot has not been made by the test, so the write has to create it.
  ASSERT_TRUE(write_vault_snapshot(file, key, contents).has_value());
  const std::string before = file_bytes(file);
  // A folder without write access: no temporary file can be made there.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  const bool enforced = ::access(dir.c_str(), W_OK) != 0;  // root writes anyway
  const std::vector<std::uint8_t> newer{4};
  auto failed = write_vault_snapshot(file, key, newer);
  // Restored before any assertion, because a fatal one would leave the test at once with a folder
  // that cannot be cleaned up. The steps below also have to write into it.
  fs::permissions(dir, fs::perms::owner_all);
  // Where the permissions hold, the file keeps 1, 2, 3. For a user they do not bind, the second
  // write succeeds and the file holds 4.
  const auto& last_written = enforced ? contents : newer;
  if (enforced) {
    ASSERT_FALSE(failed.has_value());
    // Only the start of the message is compared, so the text after the system's reason is left
    // open.
    EXPECT_EQ(failed.error().message().rfind("could not save the vault snapshot: Permission denied", 0), 0u)
        << failed.error().message();
    EXPECT_EQ(file_bytes(file), before);
  }
  // The target is a folder: the rename fails, and the temporary file goes.
  const fs::path folder = dir / "as-folder";
  // The entry inside keeps the target from being an empty folder.
  fs::create_directories(folder / "inside");
  ASSERT_FALSE(write_vault_snapshot(folder, key, contents).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison. The
  // expected list has to be written in sorted order as well.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"as-folder", VAULT_SNAPSHOT_FILE}));
  auto reread = read_vault_snapshot(file, key);
  // The outer layer says that the read worked, the inner one that a snapshot was found.
  ASSERT_TRUE(reread.has_value() && reread->has_value());
  // The failed write to the other target must not have disturbed this file, which still opens with
  // the same key.
  EXPECT_EQ(std::vector<std::uint8_t>((*reread)->span().begin(), (*reread)->span().end()), last_written);
}

}  // namespace
