/*
 * Runs a gnome-keyring daemon as a ChildProcess and talks to it over D-Bus as an ordinary client.
 * start() spawns it, hands it the login password on standard input and polls the Secret Service
 * until the "default" alias names a collection. lock_default_collection() looks that alias up
 * again over a fresh connection and locks what it finds. Both take the bus address from env_, the
 * same environment the daemon gets, so client and daemon meet on the same bus.
 */
#include "support/private_keyring.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace tervanholt::test_support {

namespace {

constexpr const char* KEYRING_DAEMON = "/usr/bin/gnome-keyring-daemon";
constexpr const char* LOGIN_PASSWORD = "tervanholt-test-login";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// A connection of the helper's own to the private bus.
std::unique_ptr<GDBusConnection, Unref> connect(const std::string& address) {
  GError* error = nullptr;
  // The message bus flag makes GLib send the Hello call that a bus requires before it routes other
  // messages.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  // GLib sets the error only on failure. Owning it here frees it; the caller just sees a null
  // connection and may try again.
  std::unique_ptr<GError, ErrorFree> owned(error);
  return std::unique_ptr<GDBusConnection, Unref>(c);
}

// Calls one method of the Secret Service and returns null on an error, a reply of another type
// than `reply_type`, or no answer within 2 seconds. A floating `args` is consumed by the call.
// NO_AUTO_START keeps the bus from launching a service of its own when the daemon has not yet
// claimed the name.
std::unique_ptr<GVariant, VariantUnref> call(GDBusConnection* bus, const char* method, GVariant* args,
                                             const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                                                nullptr, &error);
  std::unique_ptr<GError, ErrorFree> owned(error);
  return std::unique_ptr<GVariant, VariantUnref>(reply);
}

// The object path of the default collection, once the daemon has one.
std::optional<std::string> default_collection(GDBusConnection* bus) {
  auto reply = call(bus, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  // The service answers with the path "/" when the alias points to no collection.
  if (!path || std::string(path) == "/") return std::nullopt;
  return std::string(path);
}

}  // namespace

PrivateKeyring::PrivateKeyring(std::map<std::string, std::string> env) : env_(std::move(env)) {}

PrivateKeyring::~PrivateKeyring() { stop(); }

bool PrivateKeyring::available() { return ::access(KEYRING_DAEMON, X_OK) == 0; }

bool PrivateKeyring::start() {
  const auto address = env_.find("DBUS_SESSION_BUS_ADDRESS");
  if (address == env_.end()) {
    ADD_FAILURE() << "the keyring needs a private session bus";
    return false;
  }
  // --unlock reads the login password from standard input and creates the
  // login keyring with it when there is none.
  auto child = ChildProcess::spawn(KEYRING_DAEMON, {"--foreground", "--unlock", "--components=secrets"}, env_);
  if (!child) {
    ADD_FAILURE() << "cannot start gnome-keyring-daemon";
    return false;
  }
  std::ignore = child->write_line(LOGIN_PASSWORD);
  // End of file tells the daemon that the password is complete.
  child->close_stdin();
  daemon_ = std::move(child);
  auto bus = connect(address->second);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // ReadAlias fails until the daemon owns its bus name, so null here means "not yet" and the
    // loop goes on.
    if (bus && default_collection(bus.get())) return true;
    // A zero timeout checks once without blocking, so an early exit is reported at once instead of
    // after the full 10 seconds.
    if (const auto status = daemon_->wait(std::chrono::milliseconds(0))) {
      daemon_.reset();
      ADD_FAILURE() << "gnome-keyring-daemon exited at start (status " << *status << ")";
      return false;
    }
    if (!bus) bus = connect(address->second);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the private keyring did not come up";
  stop();
  return false;
}

void PrivateKeyring::stop() {
  if (!daemon_) return;
  daemon_->kill(SIGTERM);
  if (!daemon_->wait(std::chrono::seconds(10))) ADD_FAILURE() << "gnome-keyring-daemon did not stop on SIGTERM";
  daemon_.reset();  // kills it for good if it did not stop
}

bool PrivateKeyring::lock_default_collection() {
  auto bus = connect(env_.at("DBUS_SESSION_BUS_ADDRESS"));
  const auto collection = bus ? default_collection(bus.get()) : std::nullopt;
  if (!collection) {
    ADD_FAILURE() << "the keyring has no default collection";
    return false;
  }
  // "^ao" takes a null-terminated array of path strings; the array here holds just one.
  const gchar* paths[] = {collection->c_str(), nullptr};
  auto reply = call(bus.get(), "Lock", g_variant_new("(^ao)", paths), "(aoo)");
  if (!reply) ADD_FAILURE() << "the keyring refused to lock " << *collection;
  return reply != nullptr;
}

}  // namespace tervanholt::test_support
