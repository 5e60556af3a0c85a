/*
 * Keeps one text as a password item of the Secret Service, using libsecret's blocking calls. get
 * and set both take a connection from connect and build the same two attributes, so what set
 * stored is what get finds. The object itself keeps only the service and account names; the
 * connection is the one libsecret shares within the process. GLib objects and errors go into
 * owning pointers right after the call that returns them, which frees them on every return path.
 */
#include "platform/secret_store.h"

#include <memory>

#include <libsecret/secret.h>

namespace tervanholt::platform {

namespace {

// A password identified by the two attributes, the way a generic password
// of a keychain is.
const SecretSchema PASSWORD_SCHEMA = {
    "com.dunmere.tervanholt.GenericPassword",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
// Drops a reference on each element as well as freeing the list, so a pointer borrowed from the
// list must not outlive it.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The fallback covers a call that failed without an error or with an empty message.
std::string error_text(const GError* e, std::string_view fallback) {
  return e && e->message && *e->message ? std::string(e->message) : std::string(fallback);
}

// The connection to the Secret Service. A bus connection that has gone away
// (the session bus restarted) is dropped, so the next call makes a new one;
// losing the bus never ends the process.
std::expected<ServicePtr, std::string> connect() {
  // A second attempt follows only when the first got a closed connection; a second closed one ends
  // in an error instead of an endless loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service) return std::unexpected(error_text(error.get(), "the Secret Service is not available"));
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    if (bus && !g_dbus_connection_is_closed(bus)) {
      // GIO's shared session bus connection ends the process on close by default; this turns that
      // off.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      return service;
    }
    // libsecret caches its service proxy, so without this the next round could be handed the same
    // dead connection.
    secret_service_disconnect();
  }
  return std::unexpected(std::string("the session bus connection is closed"));
}

TablePtr attributes(const std::string& service, const std::string& account) {
  // The variable arguments are pairs of name and value ended by a null pointer, and the names must
  // be those of PASSWORD_SCHEMA.
  TablePtr t(secret_attributes_build(&PASSWORD_SCHEMA, "service", service.c_str(), "account", account.c_str(), nullptr));
  return t;
}

}  // namespace

KeyringStore::KeyringStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

std::expected<std::optional<std::string>, std::string> KeyringStore::get() {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_, account_);
  GError* raw = nullptr;
  // Unlocks a locked keyring when the user allows it; when the unlock is
  // refused or dismissed the item stays locked, which is a failure here and
  // never "no item".
  ItemList items(secret_service_search_sync(service->get(), &PASSWORD_SCHEMA, attrs.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                                           SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &raw));
  ErrorPtr error(raw);
  // The error is looked at before the list, because GLib's empty list is a null pointer as well.
  if (error) return std::unexpected(error_text(error.get(), "the keyring search failed"));
  if (!items) return std::optional<std::string>();
  // Without SECRET_SEARCH_ALL the search returns one match at most, so the first element is the
  // whole result. The pointer is borrowed from items.
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    return std::unexpected(std::string("the keyring holding the item is locked (the unlock was refused or dismissed)"));
  }
  ValuePtr value(secret_item_get_secret(item));
  // Null when the search did not bring the secret along; it is then loaded in a call of its own.
  if (!value) {
    raw = nullptr;
    const bool loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    error.reset(raw);
    // Only an item that vanished since the search counts as absent.
    if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
      return std::optional<std::string>();
    }
    if (!loaded || error) return std::unexpected(error_text(error.get(), "the keyring item could not be read"));
    value.reset(secret_item_get_secret(item));
    if (!value) return std::unexpected(std::string("the keyring item has no secret"));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built with the length, so NUL bytes inside the text survive. An empty secret gives an empty
  // text, which is not the same as nullopt.
  return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
}

std::expected<void, std::string> KeyringStore::set(std::string_view text) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_, account_);
  // The size is passed because a string_view need not end with a NUL.
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  // The label is for people who look through the keyring, for instance "mail (anna)"; the item is
  // found by its attributes, not by this text.
  const std::string label = service_ + " (" + account_ + ")";
  GError* raw = nullptr;
  const bool stored = secret_service_store_sync(service->get(), &PASSWORD_SCHEMA, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!stored || error) return std::unexpected(error_text(error.get(), "the keyring did not store the item"));
  return {};
}

}  // namespace tervanholt::platform
