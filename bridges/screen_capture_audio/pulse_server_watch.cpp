#include "bridges/screen_capture_audio/pulse_server_watch.h"

#include "base/clock.h"

namespace tervanholt::pulse {

namespace {

// The server's names for whatever is the default at the moment of asking.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

}  // namespace

ServerWatch::ServerWatch(std::string client_name, std::string server)
    : client_name_(std::move(client_name)), server_(std::move(server)) {
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

ServerWatch::~ServerWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool ServerWatch::wait_first_answer(Duration timeout) {
  auto clock = base::system_clock();
  std::unique_lock lock(mutex_);
  return clock->wait_until(lock, answered_cv_, clock->now() + timeout, {}, [&] { return tried_; });
}

std::optional<ServerDefaults> ServerWatch::current() const {
  std::lock_guard lock(mutex_);
  if (!connected_ || !input_known_ || !output_known_) return std::nullopt;
  return defaults_;
}

std::optional<std::string> ServerWatch::unreachable() const {
  std::lock_guard lock(mutex_);
  return unreachable_;
}

void ServerWatch::answered_locked() {
  if (input_known_ && output_known_ && !tried_) {
    tried_ = true;
    answered_cv_.notify_all();
  }
}

// On the event thread. Answers arrive in the order asked, so the last change wins.
void ServerWatch::refresh(pa_context* context) {
  if (auto* op = pa_context_get_source_info_by_name(context, kDefaultSource, on_input, this)) pa_operation_unref(op);
  if (auto* op = pa_context_get_source_info_by_name(context, kDefaultMonitor, on_output, this)) pa_operation_unref(op);
}

void ServerWatch::on_input(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* self = static_cast<ServerWatch*>(userdata);
  if (!info && eol > 0) return;  // the end of an answer already taken
  std::lock_guard lock(self->mutex_);
  // A monitor records the speakers: not an input device. No answer: no default.
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
    self->defaults_.input = InputDevice{info->name ? info->name : "", info->description ? info->description : ""};
  } else {
    self->defaults_.input.reset();
  }
  self->input_known_ = true;
  self->answered_locked();
}

void ServerWatch::on_output(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* self = static_cast<ServerWatch*>(userdata);
  if (!info && eol > 0) return;
  std::lock_guard lock(self->mutex_);
  if (info && info->name) {
    self->defaults_.output_monitor = info->name;
  } else {
    self->defaults_.output_monitor.reset();
  }
  self->output_known_ = true;
  self->answered_locked();
}

void ServerWatch::watch_connection(std::stop_token stop) {
  auto connection = Connection::open(client_name_, server_, kServerTimeout, stop);
  if (!connection) {
    if (stop.stop_requested()) return;
    std::lock_guard lock(mutex_);
    unreachable_ = connection.error();
    tried_ = true;
    answered_cv_.notify_all();
    return;
  }
  auto& c = **connection;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    unreachable_.reset();
  }
  Connection::Guard guard(c);
  pa_context_set_subscribe_callback(
      c.context(),
      [](pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
            facility == PA_SUBSCRIPTION_EVENT_SINK) {
          static_cast<ServerWatch*>(userdata)->refresh(ctx);
        }
      },
      this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SINK);
  if (auto* op = pa_context_subscribe(c.context(), mask, nullptr, nullptr)) pa_operation_unref(op);
  refresh(c.context());
  // Returns when the connection breaks or the watch stops.
  c.wait_locked([] { return false; }, Duration::max(), stop);
  pa_context_set_subscribe_callback(c.context(), nullptr, nullptr);
  std::lock_guard lock(mutex_);
  if (c.broken()) unreachable_ = c.error_text();
}

void ServerWatch::watch(std::stop_token stop) {
  auto clock = base::system_clock();
  while (!stop.stop_requested()) {
    watch_connection(stop);
    {
      std::lock_guard lock(mutex_);
      connected_ = input_known_ = output_known_ = false;
      defaults_ = {};
    }
    clock->sleep_for(kReconnectPause, stop);
  }
}

}  // namespace tervanholt::pulse
