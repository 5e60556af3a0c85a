/*
 * Turns PulseAudio's asynchronous client API into blocking calls with a timeout and a stop token.
 * Connection::open() runs a threaded main loop and waits for its context to become ready; each
 * query then goes through run_query(), which issues an operation and sleeps in wait_locked() until
 * a callback on the loop's thread fills a Reply and wakes it. The loop's lock protects the
 * context, the replies and the wait flags. Blocking calls must come from other threads, since the
 * loop cannot deliver an answer while its own thread waits.
 */
#include "bridges/screen_capture_audio/pulse_client.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace tervanholt::pulse {

namespace {

// Only wakes the waiters, which read the new state themselves. A connection that breaks thus ends
// a running wait early.
void on_context_state(pa_context*, void* userdata) { static_cast<const Connection*>(userdata)->wake(); }

// Frees a pending operation on every path; one still running is cancelled so
// its callback (which points into the waiter's stack) never runs.
struct OperationOwner {
  pa_operation* op;
  ~OperationOwner() {
    if (!op) return;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
};

template <class T>
struct Reply {
  const Connection* connection;
  bool done = false;
  // Still empty when `done` is set means that the query failed.
  std::optional<T> value;
  std::string error;
};

template <class T, class Issue>
std::expected<T, std::string> run_query(const Connection& c, Duration timeout, std::stop_token stop, Issue issue) {
  Connection::Guard guard(c);
  if (c.broken()) return std::unexpected(c.error_text());
  // The order of these locals matters. They go in reverse: the owner cancels the operation first,
  // while the reply it points to still exists and the guard still holds the loop's lock.
  Reply<T> reply{&c};
  OperationOwner owner{issue(c.context(), &reply)};
  if (!owner.op) return std::unexpected(c.error_text());
  // A false result has three possible causes. The broken connection is tested first, so its error
  // is reported even if a stop was requested as well.
  if (!c.wait_locked([&] { return reply.done; }, timeout, stop)) {
    if (c.broken()) return std::unexpected(c.error_text());
    if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
    return std::unexpected(std::string("the sound server did not answer in time"));
  }
  // The callback may have finished without a value or a text of its own; the context's last error
  // then gives the reason.
  if (!reply.value) return std::unexpected(reply.error.empty() ? c.error_text() : reply.error);
  return std::move(*reply.value);
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& client_name,
                                                                         const std::string& server, Duration timeout,
                                                                         std::stop_token stop) {
  // Owns the half-built connection, so each early return below cleans up through the destructor,
  // which copes with a missing context or a loop that was not started.
  std::unique_ptr<Connection> c(new Connection);
  c->mainloop_ = pa_threaded_mainloop_new();
  if (!c->mainloop_) return std::unexpected(std::string("could not create the sound server event loop"));
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->mainloop_), client_name.c_str());
  if (!c->context_) return std::unexpected(std::string("could not create a sound server context"));
  pa_context_set_state_callback(c->context_, on_context_state, c.get());
  // An empty server name becomes null, which selects the library's default server; the flag keeps
  // the library from launching a daemon. The loop is not running yet, so no lock is needed up to
  // here.
  if (pa_context_connect(c->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(pa_strerror(pa_context_errno(c->context_)));
  }
  if (pa_threaded_mainloop_start(c->mainloop_) < 0) {
    return std::unexpected(std::string("could not start the sound server event loop"));
  }
  // Declared after `c`, so on a failed return the lock is released before the destructor stops the
  // loop.
  Guard guard(*c);
  // True for a refused connection as well as a ready one, hence the second look at the state
  // below. False means a timeout or a stop.
  const bool ready = c->wait_locked(
      [&] {
        const auto s = pa_context_get_state(c->context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      timeout, stop);
  if (ready && pa_context_get_state(c->context_) == PA_CONTEXT_READY) return c;
  if (!ready) {
    return std::unexpected(stop.stop_requested() ? std::string("cancelled")
                                                 : std::string("the sound server did not answer in time"));
  }
  return std::unexpected(c->error_text());
}

Connection::~Connection() {
  if (mainloop_) {
    // The loop may not be running (open failed early); locking is harmless then.
    pa_threaded_mainloop_lock(mainloop_);
    if (context_) {
      // Cleared before the disconnect, whose state change would otherwise call into an object
      // being destroyed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    // Stopping joins the loop's thread, so the lock must be free by now and this must not run on
    // that thread. The loop is freed last because the context was built on its API.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  } else if (context_) {
    pa_context_unref(context_);
  }
}

bool Connection::in_event_thread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

// Callbacks on the loop's thread already run with the lock held, so there the guard takes nothing
// and has nothing to release.
Connection::Guard::Guard(const Connection& c) {
  if (!c.in_event_thread()) {
    locked_ = c.mainloop_;
    pa_threaded_mainloop_lock(locked_);
  }
}

Connection::Guard::~Guard() {
  if (locked_) pa_threaded_mainloop_unlock(locked_);
}

// Call with the loop's lock held exactly once: the single unlock around the stop registration must
// really free it. The wait ends on `done`, the timer, a stop or a broken connection, and the
// result says only whether `done` held.
bool Connection::wait_locked(const std::function<bool()>& done, Duration timeout, std::stop_token stop) const {
  struct Timer {
    const Connection* self;
    bool fired = false;
  } timer{this};
  pa_time_event* event = nullptr;
  // The maximum duration means no time limit, so no timer is made. Otherwise the deadline is on
  // the monotonic clock in microseconds: a timeout of 2 s adds 2,000,000 to the present time.
  if (timeout != Duration::max()) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    event = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          // Runs on the loop's thread under its lock, so a plain bool is enough.
          t->fired = true;
          t->self->wake();
        },
        &timer);
  }
  bool stopped = false;
  auto wake_on_stop = [&] {
    pa_threaded_mainloop_lock(mainloop_);
    stopped = true;
    pa_threaded_mainloop_signal(mainloop_, 0);
    pa_threaded_mainloop_unlock(mainloop_);
  };
  // Runs on the thread that requests the stop (or here, at once, before the
  // loop's lock is ours again below).
  std::optional<std::stop_callback<decltype(wake_on_stop)>> on_stop;
  // An answer may arrive while the lock is released here. It is not missed, because the loop below
  // tests its conditions before it first sleeps.
  if (stop.stop_possible()) {
    pa_threaded_mainloop_unlock(mainloop_);
    on_stop.emplace(stop, wake_on_stop);
    pa_threaded_mainloop_lock(mainloop_);
  }
  while (!done() && !timer.fired && !stopped && !broken()) pa_threaded_mainloop_wait(mainloop_);
  // The timer's data is on this stack, so the event must go before the function returns.
  if (event) pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
  // Tested once more, so an answer that came together with the timeout or the stop still counts.
  // It is read before the lock is released below.
  const bool result = done();
  // A stop callback running right now waits for the loop's lock: let it have
  // the lock while its registration goes, or the two threads wait on each other.
  if (on_stop) {
    pa_threaded_mainloop_unlock(mainloop_);
    on_stop.reset();
    pa_threaded_mainloop_lock(mainloop_);
  }
  return result;
}

// Call with the loop's lock held. It wakes all waiters, and the 0 means that it does not wait for
// them to react, so callbacks can use it.
void Connection::wake() const { pa_threaded_mainloop_signal(mainloop_, 0); }

bool Connection::broken() const { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

std::string Connection::error_text() const {
  const int err = pa_context_errno(context_);
  // A broken context may have no error recorded; without this substitution the message would
  // report success.
  return pa_strerror(err == PA_OK && broken() ? PA_ERR_CONNECTIONTERMINATED : err);
}

// These two errors concern the recorded or played object rather than the connection. With the
// device "output" the text begins "the output is no longer available".
std::string Connection::stream_failure_text(std::string_view device) const {
  const int err = pa_context_errno(context_);
  if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY) {
    return fmt::format("the {} is no longer available ({})", device, pa_strerror(err));
  }
  return error_text();
}

std::expected<ServerInfo, std::string> query_server_info(const Connection& c, Duration timeout, std::stop_token stop) {
  return run_query<ServerInfo>(c, timeout, stop, [](pa_context* ctx, Reply<ServerInfo>* reply) {
    return pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* r = static_cast<Reply<ServerInfo>*>(userdata);
          // This callback comes once, with null info on failure. The value then stays empty and
          // run_query() supplies the error text.
          if (info) {
            r->value = ServerInfo{info->default_sink_name ? info->default_sink_name : "",
                                  info->default_source_name ? info->default_source_name : ""};
          }
          r->done = true;
          r->connection->wake();
        },
        reply);
  });
}

std::expected<SourceInfo, std::string> query_source_info(const Connection& c, const std::string& name, Duration timeout,
                                                         std::stop_token stop) {
  return run_query<SourceInfo>(c, timeout, stop, [&](pa_context* ctx, Reply<SourceInfo>* reply) {
    return pa_context_get_source_info_by_name(
        ctx, name.c_str(),
        [](pa_context* context, const pa_source_info* info, int eol, void* userdata) {
          auto* r = static_cast<Reply<SourceInfo>*>(userdata);
          // Lookups by name answer like a list: one call with the info, then one with a positive
          // `eol`. A negative `eol` reports an error, such as an unknown name, and is the last
          // call.
          if (eol < 0) {
            r->error = pa_strerror(pa_context_errno(context));
          } else if (info) {
            // The server's structure is valid only during the callback, so the strings are copied.
            // A source with a valid sink index is the monitor of that sink.
            r->value = SourceInfo{info->name ? info->name : "", info->description ? info->description : "",
                                  info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX};
            return;  // the end-of-list call follows
          }
          r->done = true;
          r->connection->wake();
        },
        reply);
  });
}

std::expected<SinkInfo, std::string> query_sink_info(const Connection& c, const std::string& name, Duration timeout,
                                                     std::stop_token stop) {
  return run_query<SinkInfo>(c, timeout, stop, [&](pa_context* ctx, Reply<SinkInfo>* reply) {
    return pa_context_get_sink_info_by_name(
        ctx, name.c_str(),
        [](pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
          auto* r = static_cast<Reply<SinkInfo>*>(userdata);
          if (eol < 0) {
            r->error = pa_strerror(pa_context_errno(context));
          } else if (info) {
            // The monitor source is the one that records what this sink plays. `done` waits for
            // the closing call, as with sources.
            r->value =
                SinkInfo{info->name ? info->name : "", info->monitor_source_name ? info->monitor_source_name : ""};
            return;
          }
          r->done = true;
          r->connection->wake();
        },
        reply);
  });
}

// Gives a coarse word for the sample kind and leaves out byte order and packing, so it does not
// tell how to decode the data: S24LE takes three bytes a sample yet reads "I32". A value outside
// the list keeps its number, as PA_SAMPLE_INVALID gives "Unknown(-1)".
std::string format_word(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return "U8";
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return "U8";
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return "I16";
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return "F32";
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return "I32";
    default:
      return fmt::format("Unknown({})", static_cast<int>(format));
  }
}

}  // namespace tervanholt::pulse
