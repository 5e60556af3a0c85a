/*
 * Opens URLs and files with GIO's default handlers and asks the file manager over D-Bus to show an
 * item. Paths are first turned into file URIs, so opening a URL, opening a path and the fallback
 * of reveal all end in launch_default. reveal first tries show_items on a bus connection made for
 * that one call, and opens the parent folder when this fails for any reason. The bus error is only
 * logged, so the caller sees the outcome of the folder launch instead. The one piece of state is
 * the optional bus address, set at construction.
 */
#include "platform/gio_opener.h"

#include <gio/gio.h>
#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::platform {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::platform::opener"); }

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(char* p) const { g_free(p); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<char, GFree>;
using FilePtr = std::unique_ptr<GFile, GObjectUnref>;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// How long a file manager may take to answer before the folder is opened instead.
constexpr std::uint64_t kShowItemsTimeoutUsec = 5'000'000;

// The GError gets its owner before ok is looked at, so it is freed on both paths. The fixed text
// covers a failure that set no error.
OpenerResult launch_default(const char* uri) {
  GError* raw = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &raw);
  ErrorPtr error(raw);
  if (!ok) return std::unexpected(OpenerError{OpenerError::Kind::LaunchFailed, error ? error->message : "launch failed"});
  return {};
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
  FilePtr file(g_file_new_for_path(path.c_str()));
  if (!file) return std::nullopt;
  CharPtr uri(g_file_get_uri(file.get()));
  if (!uri) return std::nullopt;
  return std::string(uri.get());
}

class GioOpener : public Opener {
 public:
  explicit GioOpener(std::optional<std::string> address) : address_(std::move(address)) {}

  OpenerResult open_url(const std::string& url) override {
    GError* raw = nullptr;
    // Checks the syntax only; a well-formed URL whose scheme has no handler fails later, as
    // LaunchFailed.
    const gboolean valid = g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &raw);
    ErrorPtr error(raw);
    if (!valid) return std::unexpected(OpenerError{OpenerError::Kind::InvalidUrl, error ? error->message : url});
    return launch_default(url.c_str());
  }

  OpenerResult open_path(const std::filesystem::path& path) override {
    // GIO would resolve a relative path against the working directory, so it is refused before a
    // URI is made.
    if (!path.is_absolute()) return std::unexpected(OpenerError{OpenerError::Kind::InvalidPath, path.string()});
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(OpenerError{OpenerError::Kind::InvalidPath, path.string()});
    return launch_default(uri->c_str());
  }

  OpenerResult reveal(const std::filesystem::path& path) override {
    if (!path.is_absolute()) return std::unexpected(OpenerError{OpenerError::Kind::InvalidPath, path.string()});
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(OpenerError{OpenerError::Kind::InvalidPath, path.string()});
    auto shown = show_items(*uri);
    if (shown) return {};
    log().info("no file manager showed the item ({}); opening its folder", shown.error());
    // For /home/a/b.txt this opens /home/a, without selecting the item.
    return open_path(path.parent_path());
  }

 private:
  std::expected<BusPtr, std::string> connect() const {
    sd_bus* raw = nullptr;
    int r = 0;
    if (!address_) {
      r = sd_bus_open_user(&raw);
    } else {
      r = sd_bus_new(&raw);
      if (r >= 0) r = sd_bus_set_address(raw, address_->c_str());
      // A connection to an explicit address is a plain peer connection by default; as a bus client
      // it makes the Hello call a message bus expects first. This has to be set before the start.
      if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
      if (r >= 0) r = sd_bus_start(raw);
    }
    // Owned before r is checked, so a bus that was created but did not start is released too.
    BusPtr bus(raw);
    if (r < 0) return std::unexpected(fmt::format("no session bus: {}", base::os_error_text(-r)));
    sd_bus_set_method_call_timeout(bus.get(), kShowItemsTimeoutUsec);
    return bus;
  }

  std::expected<void, std::string> show_items(const std::string& uri) const {
    auto bus = connect();
    if (!bus) return std::unexpected(bus.error());
    sd_bus_message* raw_call = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &raw_call, "org.freedesktop.FileManager1",
                                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                           "ShowItems");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw_call, &sd_bus_message_unref);
    // The array must end with a null pointer. The cast below is needed because the parameter is
    // not declared const; the strings are only copied into the message.
    const char* uris[] = {uri.c_str(), nullptr};
    if (r >= 0) r = sd_bus_message_append_strv(call.get(), const_cast<char**>(uris));
    if (r >= 0) r = sd_bus_message_append(call.get(), "s", "");
    if (r < 0) return std::unexpected(base::os_error_text(-r));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    // A timeout of 0 selects the bus's own method call timeout, which connect set to 5,000,000
    // microseconds, or five seconds.
    r = sd_bus_call(bus->get(), call.get(), 0, &error, &raw_reply);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(raw_reply, &sd_bus_message_unref);
    std::string text;
    // The message is copied here because sd_bus_error_free below releases it.
    if (r < 0) text = sd_bus_error_is_set(&error) && error.message ? error.message : base::os_error_text(-r);
    sd_bus_error_free(&error);
    if (r < 0) return std::unexpected(text);
    return {};
  }

  std::optional<std::string> address_;
};

}  // namespace

std::shared_ptr<Opener> gio_opener(std::optional<std::string> session_bus_address) {
  return std::make_shared<GioOpener>(std::move(session_bus_address));
}

}  // namespace tervanholt::platform
