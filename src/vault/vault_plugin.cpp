/*
 * Serves the front end's vault commands by name, one at a time under a mutex, against a single
 * open vault in memory. handle() chooses the path: initialize hashes the password, reads and
 * decodes the snapshot and fills open_; on_client works on the maps in open_; save encodes them
 * and writes the file with the key kept since initialize. Until initialize has succeeded, save and
 * the client commands are refused. Failures, thrown exceptions included, come back as texts.
 */
#include "vault/vault_plugin.h"

#include <exception>

#include <fmt/format.h>

#include "vault/vault_key.h"
#include "vault/vault_snapshot.h"
#include "shell/errors.h"

namespace tervanholt::app {

namespace {

using base::Json;

constexpr std::string_view INITIALIZE = "initialize";
constexpr std::string_view CREATE_CLIENT = "create_client";
constexpr std::string_view LOAD_CLIENT = "load_client";
constexpr std::string_view GET_STORE_RECORD = "get_store_record";
constexpr std::string_view SAVE_STORE_RECORD = "save_store_record";
constexpr std::string_view REMOVE_STORE_RECORD = "remove_store_record";
constexpr std::string_view SAVE = "save";
constexpr std::string_view DESTROY = "destroy";

// Arguments that are not an object are reported as a missing key, the same as an object without
// it.
std::expected<std::string, std::string> text_arg(std::string_view command, const Json& args, std::string_view key) {
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(shell::invalid_args_error(command, key, shell::missing_key_reason(key)));
  }
  const Json& v = args.at(key);
  if (!v.is_string()) return std::unexpected(shell::invalid_args_error(command, key, "expected a string"));
  return v.get<std::string>();
}

// Gives an array of numbers: the bytes 1 and 255 become [1,255].
Json bytes_json(const RecordBytes& bytes) {
  Json out = Json::array();
  for (const std::uint8_t b : bytes) out.push_back(b);
  return out;
}

std::string not_open() { return "the vault is not open: initialize it first"; }

}  // namespace

// The key cell is read at each call, not when the function is made, so a plugin built before
// prepare_vault_key works once the key is there.
VaultPasswordHash program_vault_password_hash() {
  return [](std::string_view password) -> std::expected<SecureBytes, std::string> {
    auto key = hash_vault_password(password);
    if (!key) return std::unexpected(key.error().message());
    return std::move(*key);
  };
}

VaultPlugin::VaultPlugin(std::filesystem::path data_dir, VaultPasswordHash hash)
    : snapshot_(std::move(data_dir) / VAULT_SNAPSHOT_FILE), hash_(std::move(hash)) {}

const std::vector<std::string_view>& VaultPlugin::commands() {
  // Must stay in step with the comparisons in handle(): a new command needs an entry in both.
  static const std::vector<std::string_view> names{INITIALIZE,        CREATE_CLIENT,       LOAD_CLIENT, GET_STORE_RECORD,
                                                   SAVE_STORE_RECORD, REMOVE_STORE_RECORD, SAVE,        DESTROY};
  return names;
}

std::expected<Json, std::string> VaultPlugin::handle(std::string_view command, const Json& args,
                                                    std::string_view shown_as) {
  if (shown_as.empty()) shown_as = command;
  try {
    // Taken inside the try because locking a mutex can itself throw.
    std::lock_guard lock(mutex_);
    if (command == INITIALIZE) return initialize(shown_as, args);
    if (command == DESTROY) {
      // Dropping the vault frees its key and records through memory that is wiped on release. With
      // no vault open this does nothing and still succeeds.
      open_.reset();
      return Json(nullptr);
    }
    if (command == SAVE) return save();
    if (command == CREATE_CLIENT || command == LOAD_CLIENT || command == GET_STORE_RECORD ||
        command == SAVE_STORE_RECORD || command == REMOVE_STORE_RECORD) {
      return on_client(command, shown_as, args);
    }
    return std::unexpected(fmt::format("vault command {} is not supported on this platform", command));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("internal error"));
  }
}

VaultPlugin::Answer VaultPlugin::initialize(std::string_view shown_as, const Json& args) {
  auto password = text_arg(shown_as, args, "password");
  if (!password) return std::unexpected(password.error());
  auto key = hash_(*password);
  if (!key) return std::unexpected(key.error());
  // The hash function can be supplied by the constructor's caller, so its result is checked before
  // the key is used.
  if (key->size() != VAULT_KEY_SIZE) return std::unexpected(std::string("the vault key has the wrong size"));
  auto sealed = read_vault_snapshot(snapshot_, key->span());
  if (!sealed) return std::unexpected(sealed.error().message());
  VaultContents contents;
  // Without a snapshot the contents stay empty, and the vault opens with no clients.
  if (*sealed) {
    auto decoded = decode_vault_contents((*sealed)->span());
    if (!decoded) return std::unexpected(fmt::format("could not open the vault: {}", decoded.error()));
    contents = std::move(*decoded);
  }
  // A vault opened before stays open until this one is ready.
  open_ = OpenVault{std::move(*key), std::move(contents)};
  return Json(nullptr);
}

VaultPlugin::Answer VaultPlugin::save() {
  if (!open_) return std::unexpected(not_open());
  auto bytes = encode_vault_contents(open_->contents);
  if (!bytes) return std::unexpected(fmt::format("could not save the vault snapshot: {}", bytes.error()));
  auto written = write_vault_snapshot(snapshot_, open_->key.span(), bytes->span());
  if (!written) return std::unexpected(written.error().message());
  return Json(nullptr);
}

VaultPlugin::Answer VaultPlugin::on_client(std::string_view command, std::string_view shown_as, const Json& args) {
  if (!open_) return std::unexpected(not_open());
  auto client = text_arg(shown_as, args, "client");
  if (!client) return std::unexpected(client.error());
  auto& clients = open_->contents.clients;
  // Handled before the lookup, since this is the one client command for which the name must not
  // exist yet.
  if (command == CREATE_CLIENT) {
    // try_emplace leaves an existing client's records untouched when the name is taken.
    if (!clients.try_emplace(*client).second) {
      return std::unexpected(fmt::format("the vault already has a client named {:?}", *client));
    }
    return Json(nullptr);
  }
  auto found = clients.find(*client);
  if (found == clients.end()) return std::unexpected(fmt::format("the vault has no client named {:?}", *client));
  if (command == LOAD_CLIENT) return Json(nullptr);

  auto key = text_arg(shown_as, args, "key");
  if (!key) return std::unexpected(key.error());
  ClientStore& store = found->second;
  if (command == GET_STORE_RECORD) {
    auto record = store.find(*key);
    // A missing record answers null, while a stored record of no bytes answers an empty array, so
    // callers can tell the two apart.
    return record == store.end() ? Json(nullptr) : bytes_json(record->second);
  }
  if (command == SAVE_STORE_RECORD) {
    // args is known to be an object here: text_arg has already found "client" in it.
    if (!args.contains("value")) {
      return std::unexpected(shell::invalid_args_error(shown_as, "value", shell::missing_key_reason("value")));
    }
    auto value = base::read_byte_array(args.at("value"));
    if (!value) return std::unexpected(shell::invalid_args_error(shown_as, "value", value.error()));
    store.insert_or_assign(*key, RecordBytes(value->begin(), value->end()));
    // The vault has its own copy by now, so the decoded argument is zeroed before its memory is
    // given up.
    wipe_memory(value->data(), value->size());
    return Json(nullptr);
  }
  // REMOVE_STORE_RECORD
  auto record = store.find(*key);
  if (record == store.end()) return Json(nullptr);
  // Converted before the erase, which destroys the bytes that record refers to.
  Json removed = bytes_json(record->second);
  store.erase(record);
  return removed;
}

}  // namespace tervanholt::app
