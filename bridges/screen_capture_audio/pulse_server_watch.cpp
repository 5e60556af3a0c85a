/*
 * Keeps a copy of the server's default input and output monitor current from a background thread.
 * That thread holds one subscribed connection at a time and sleeps until it breaks, a stop is
 * requested or a recheck is due. Meanwhile libpulse's event thread turns each relevant event into
 * two questions, whose answers land in defaults_ under mutex_, where readers copy them. The loop's
 * lock is taken before mutex_, so code holding mutex_ must not wait for the loop.
 */
#include "bridges/screen_capture_audio/pulse_server_watch.h"

#include <utility>

namespace tervanholt::pulse {

namespace {

// The server's names for whatever is the default at the moment of asking.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
// Asking for a source by this name yields the default sink's monitor directly, with no sink
// look-up before it.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

}  // namespace

ServerWatch::ServerWatch(std::string client_name, std::string server, std::shared_ptr<base::Clock> clock)
    : client_name_(std::move(client_name)), server_(std::move(server)), clock_(std::move(clock)) {
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

// The stop token is handed to each wait the watcher thread makes, so the join does not depend on a
// time-out running out.
ServerWatch::~ServerWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// tried_ is never set back, so after the first answer or refusal this returns true at once,
// whatever became of the connection since.
bool ServerWatch::wait_first_answer(Duration timeout) {
  std::unique_lock lock(mutex_);
  return clock_->wait_until(lock, answered_cv_, clock_->now() + timeout, {}, [&] { return tried_; });
}

std::optional<ServerDefaults> ServerWatch::current() const {
  std::lock_guard lock(mutex_);
  // Noted even when there is nothing to return. Both answers are required below, since after only
  // the input's answer an empty output_monitor would pass for "no default output".
  read_ = true;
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
  // Unreferencing the operation only gives up the handle; the request goes on and its callback
  // still comes.
  if (auto* op = pa_context_get_source_info_by_name(context, kDefaultSource, on_input, this)) pa_operation_unref(op);
  if (auto* op = pa_context_get_source_info_by_name(context, kDefaultMonitor, on_output, this)) pa_operation_unref(op);
}

// A found source comes as one call with info and then one with eol above zero. A failed request is
// a single call with a negative eol and no info, which clears the default.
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

bool ServerWatch::watch_connection(std::stop_token stop) {
  auto connection = Connection::open(client_name_, server_, kServerTimeout, stop);
  if (!connection) {
    // A stop during the opening is no refusal, so it leaves no reason behind.
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    unreachable_ = connection.error();
    tried_ = true;
    answered_cv_.notify_all();
    return false;
  }
  auto& c = **connection;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    // Reset before the new callbacks are set; a flag left over from the last connection would end
    // the wait below at once.
    connection_ended_ = false;
    unreachable_.reset();
  }
  // Takes over the connection's state callback, so it still wakes the
  // connection's own waiters.
  struct Link {
    ServerWatch* self;
    const Connection* connection;
  } link{this, &c};
  {
    Connection::Guard guard(c);
    // `link` lives in this call's frame, so the callback must be cleared before returning.
    pa_context_set_state_callback(
        c.context(),
        [](pa_context* ctx, void* userdata) {
          auto* l = static_cast<Link*>(userdata);
          l->connection->wake();
          if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return;
          std::lock_guard lock(l->self->mutex_);
          l->self->connection_ended_ = true;
          l->self->ended_cv_.notify_all();
        },
        &link);
    pa_context_set_subscribe_callback(
        c.context(),
        [](pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
          const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          // The mask strips whether something was added, changed or removed: each can shift a
          // default, so both questions are simply asked again.
          if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
              facility == PA_SUBSCRIPTION_EVENT_SINK) {
            static_cast<ServerWatch*>(userdata)->refresh(ctx);
          }
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SINK);
    // Subscribing comes before the first questions. In the other order, a change between the two
    // would raise no event and go unseen.
    if (auto* op = pa_context_subscribe(c.context(), mask, nullptr, nullptr)) pa_operation_unref(op);
    refresh(c.context());
    // The context may have broken after open() returned but before the callback above was set. No
    // further state change would report that, so it is checked once by hand.
    if (c.broken()) {
      std::lock_guard lock(mutex_);
      connection_ended_ = true;
    }
  }
  // The loop's lock is not held here: the event thread takes it before mutex_.
  bool stale = false;
  while (!stale && !stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      const auto next_look = clock_->now() + kRecheckInterval;
      // True only when the connection ended; a pause that ran out or a stop falls through to the
      // checks after it.
      if (clock_->wait_until(lock, ended_cv_, next_look, stop, [&] { return connection_ended_; })) break;
    }
    if (!stop.stop_requested()) stale = view_went_stale(stop);
  }
  Connection::Guard guard(c);
  pa_context_set_state_callback(c.context(), nullptr, nullptr);
  pa_context_set_subscribe_callback(c.context(), nullptr, nullptr);
  std::lock_guard lock(mutex_);
  // After a stop or a stale view the connection is normally still up, and no reason is recorded.
  if (c.broken()) unreachable_ = c.error_text();
  return stale;
}

bool ServerWatch::view_went_stale(std::stop_token stop) {
  ServerDefaults view;
  {
    std::lock_guard lock(mutex_);
    // Taking the flag here means an unread watch opens no extra connection.
    if (!std::exchange(read_, false) || !input_known_ || !output_known_) return false;
    view = defaults_;
  }
  // Asked without mutex_, so readers and event callbacks go on meanwhile. If the view says
  // a.monitor and the new connection b.monitor, b.monitor is taken over; if an event has changed
  // the view by then, the event wins.
  auto fresh = ask_new_connection(stop);
  std::lock_guard lock(mutex_);
  // An event that changed the view meanwhile shows the connection still hears.
  if (!fresh || *fresh == view || defaults_ != view || !input_known_ || !output_known_) return false;
  defaults_ = std::move(*fresh);
  return true;
}

// Opening and the two queries each have kServerTimeout, so this can take about 15 seconds in the
// worst case.
std::optional<ServerDefaults> ServerWatch::ask_new_connection(std::stop_token stop) const {
  auto c = Connection::open(client_name_, server_, kServerTimeout, stop);
  if (!c) return std::nullopt;
  auto input = query_source_info(**c, kDefaultSource, kServerTimeout, stop);
  auto output = query_source_info(**c, kDefaultMonitor, kServerTimeout, stop);
  // No such source means no such default; any other failure tells nothing.
  const std::string none = pa_strerror(PA_ERR_NOENTITY);
  if ((!input && input.error() != none) || (!output && output.error() != none)) return std::nullopt;
  ServerDefaults defaults;
  // The same rules as in on_input and on_output. If they differed, an unchanged default would look
  // like a missed change at every recheck.
  if (input && !input->is_monitor) defaults.input = InputDevice{input->name, input->description};
  if (output && !output->name.empty()) defaults.output_monitor = output->name;
  return defaults;
}

void ServerWatch::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A connection replaced for its stale view leaves the fresh answer in
    // place while the next one opens.
    if (watch_connection(stop)) continue;
    {
      std::lock_guard lock(mutex_);
      // Cleared so that current() gives none while disconnected; unreachable_ keeps its reason
      // until a connection succeeds.
      connected_ = input_known_ = output_known_ = false;
      defaults_ = {};
    }
    clock_->sleep_for(kReconnectPause, stop);
  }
}

}  // namespace tervanholt::pulse
