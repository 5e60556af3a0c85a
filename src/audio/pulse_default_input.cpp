/*
 * Keeps a cached copy of the default input device that current() can read under a short lock. A
 * watcher thread connects, subscribes and asks for the server info; that reply names the default
 * source, and a second query fetches its details, which publish() stores. Server and source events
 * start the same two queries again. When the connection ends, the cache is emptied and the thread
 * tries again after a pause.
 */
#include "audio/pulse_default_input.h"

#include "base/clock.h"

namespace tervanholt::audio {

namespace {

constexpr const char* kClientName = "Tervanholt device watcher";

}  // namespace

PulseDefaultInput::PulseDefaultInput(std::string server) : server_(std::move(server)) {
  // Started in the constructor body, when the mutex, the condition variable and the cached fields
  // already exist for the thread to use.
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  auto clock = base::system_clock();
  std::unique_lock lock(mutex_);
  // The outcome is ignored: after a timeout the object is still usable, and current() gives
  // nullopt until something is published.
  clock->wait_until(lock, answered_cv_, clock->now() + kFirstAnswerWait, {}, [&] { return answered_; });
}

PulseDefaultInput::~PulseDefaultInput() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<InputDevice> PulseDefaultInput::current() {
  std::lock_guard lock(mutex_);
  return device_;
}

void PulseDefaultInput::publish(std::optional<InputDevice> device) {
  {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    // Never set back to false, and also set for "no device", so an unreachable server ends the
    // constructor's wait early too.
    answered_ = true;
  }
  answered_cv_.notify_all();
}

// On the event thread (or with the loop locked). Answers arrive in the order
// asked, so the last change wins.
void PulseDefaultInput::refresh(pa_context* context) {
  // The unref drops only this reference; libpulse keeps the operation alive until its reply has
  // come.
  if (auto* op = pa_context_get_server_info(context, on_server_info, this)) pa_operation_unref(op);
}

void PulseDefaultInput::on_server_info(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<PulseDefaultInput*>(userdata);
  if (!info || !info->default_source_name || !*info->default_source_name) {
    self->publish(std::nullopt);
    return;
  }
  if (auto* op = pa_context_get_source_info_by_name(context, info->default_source_name, on_source_info, self)) {
    pa_operation_unref(op);
  }
}

void PulseDefaultInput::on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseDefaultInput*>(userdata);
  // libpulse calls this once with the source and once more with eol above 0 to end the list. That
  // closing call must not publish, or it would wipe the device just stored; a negative eol is a
  // failure, such as a source that vanished between the queries.
  if (info) {
    // A monitor records the speakers: not an input device.
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
      self->publish(std::nullopt);
    } else {
      self->publish(InputDevice{info->name ? info->name : "", info->description ? info->description : ""});
    }
  } else if (eol < 0) {
    self->publish(std::nullopt);
  }
}

void PulseDefaultInput::watch(std::stop_token stop) {
  auto clock = base::system_clock();
  while (!stop.stop_requested()) {
    auto connection = pulse::Connection::open(kClientName, server_, pulse::kServerTimeout, stop);
    if (connection) {
      auto& c = **connection;
      pulse::Connection::Guard guard(c);
      pa_context_set_subscribe_callback(
          c.context(),
          [](pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            // Source events matter as well as server events, since the default source can change
            // its description or vanish.
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
              static_cast<PulseDefaultInput*>(userdata)->refresh(ctx);
            }
          },
          this);
      // Subscribing comes before the first refresh, so a change made between the two is still
      // reported.
      if (auto* op = pa_context_subscribe(
              c.context(),
              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
              nullptr)) {
        pa_operation_unref(op);
      }
      refresh(c.context());
      // Returns when the connection breaks or the watcher stops.
      c.wait_locked([] { return false; }, pulse::Duration::max(), stop);
      // Still under the loop's lock: no later event can call into this object through a connection
      // that is being given up.
      pa_context_set_subscribe_callback(c.context(), nullptr, nullptr);
    }
    if (stop.stop_requested()) break;
    // Reached after a failed connection as well as a broken one, so a stale device is not shown
    // while the server is away.
    publish(std::nullopt);
    clock->sleep_for(kReconnectPause, stop);
  }
}

}  // namespace tervanholt::audio
