/*
 * Takes a logind lock in one pass: acquire() opens a bus connection of its own, calls Inhibit on
 * it and duplicates the descriptor found in the answer. The connection, the answer and the error
 * details are locals released when acquire() returns; the duplicate alone lives on, inside the
 * LogindHeld handed to the caller. Each failing step ends the call with a text that names the
 * step.
 */
#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::platform {

namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns the error details sd-bus may fill in during a call, so they are freed on every return path.
class BusError {
 public:
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // Prefers the message the bus sent; without one it falls back to `r`, a negative errno, so -13
  // is looked up as error 13.
  std::string text(int r) const {
    if (sd_bus_error_is_set(&error_) && error_.message != nullptr) return error_.message;
    return base::os_error_text(-r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Closing the descriptor is what releases logind's lock.
class LogindHeld : public HeldSleepInhibitor {
 public:
  explicit LogindHeld(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

class LogindSleepInhibitor : public SleepInhibitor {
 public:
  explicit LogindSleepInhibitor(std::optional<std::string> address) : address_(std::move(address)) {}

  std::expected<std::unique_ptr<HeldSleepInhibitor>, std::string> acquire(std::string_view who,
                                                                          std::string_view why) override {
    auto bus = connect();
    if (!bus) return std::unexpected(bus.error());
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const std::string who_text(who), why_text(why);
    // One lock covers all three: idle blanking, idle suspend and explicit suspend.
    int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", error.get(), &raw_reply, "ssss",
                               "sleep:idle", who_text.c_str(), why_text.c_str(), "block");
    // Owned before `r` is checked, so the early returns below release it too. It is declared after
    // `bus` and therefore destroyed before the connection.
    MessagePtr reply(raw_reply);
    if (r < 0) return std::unexpected(fmt::format("logind Inhibit failed: {}", error.text(r)));
    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0) return std::unexpected(fmt::format("logind Inhibit answer unreadable: {}", base::os_error_text(-r)));
    // The descriptor belongs to the message; keep a copy of our own.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return std::unexpected(fmt::format("logind Inhibit descriptor: {}", base::os_error_text(errno)));
    return std::make_unique<LogindHeld>(base::UniqueFd(own));
  }

 private:
  std::expected<BusPtr, std::string> connect() const {
    sd_bus* raw = nullptr;
    int r = 0;
    // Each step with a given address runs only if the one before succeeded, so `r` keeps the first
    // failure.
    if (!address_) {
      r = sd_bus_open_system(&raw);
    } else {
      r = sd_bus_new(&raw);
      if (r >= 0) r = sd_bus_set_address(raw, address_->c_str());
      // Makes the connection register itself with a bus daemon, which a plain peer connection
      // would not do; it has to be set before the start.
      if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
      if (r >= 0) r = sd_bus_start(raw);
    }
    // Wrapped ahead of the check so that a connection that was created but failed to start is
    // released as well.
    BusPtr bus(raw);
    if (r < 0) return std::unexpected(fmt::format("no system bus: {}", base::os_error_text(-r)));
    return bus;
  }

  std::optional<std::string> address_;
};

}  // namespace

std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor(std::optional<std::string> bus_address) {
  return std::make_shared<LogindSleepInhibitor>(std::move(bus_address));
}

}  // namespace tervanholt::platform
