/*
 * Passes reports from any calling thread to one sender thread through a bounded queue. Captures
 * build an event and enqueue() adds it under the mutex; run() takes events out in order and sends
 * each with the mutex released. The condition variable serves both directions: it wakes the sender
 * for new work and flush() when a send has ended.
 */
#include "reporting/sentry_client.h"

#include <chrono>

#include "reporting/sentry_envelope.h"
#include "base/log.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib"); }

}  // namespace

// frame_ copies from options_, so options_ must stay declared before it.
SentryClient::SentryClient(SentryOptions options, base::Json contexts, std::shared_ptr<SentryTransport> transport,
                           std::shared_ptr<base::Clock> clock)
    : options_(std::move(options)),
      frame_{options_.release, options_.environment, std::move(contexts)},
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : base::system_clock()) {
  if (enabled() && transport_) sender_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SentryClient::~SentryClient() {
  if (sender_.joinable()) {
    sender_.request_stop();
    sender_.join();
  }
}

void SentryClient::add_breadcrumb(std::string_view category, std::string_view message, base::ReportLevel level) {
  // The zero check also protects the trimming below, which would otherwise pop from an empty
  // deque.
  if (!enabled() || options_.max_breadcrumbs == 0) return;
  SentryBreadcrumb crumb{clock_->utc_now(), std::string(category), std::string(message), level};
  std::lock_guard lock(mutex_);
  // Drops the oldest first: with a limit of 3, a fourth breadcrumb pushes out the first.
  if (breadcrumbs_.size() >= options_.max_breadcrumbs) breadcrumbs_.pop_front();
  breadcrumbs_.push_back(std::move(crumb));
}

void SentryClient::capture_message(std::string_view message, base::ReportLevel level) {
  if (!enabled()) return;
  SentryEvent event;
  event.event_id = new_event_id();
  event.timestamp = clock_->utc_now();
  event.level = level;
  event.message = std::string(message);
  enqueue(std::move(event), true);
}

void SentryClient::capture_crash(const platform::CrashMarker& marker) {
  if (!enabled()) return;
  SentryEvent event;
  event.event_id = new_event_id();
  // A marker without a positive time is dated now instead.
  event.timestamp = marker.time > 0 ? base::Clock::UtcTime(std::chrono::seconds(marker.time)) : clock_->utc_now();
  event.level = base::ReportLevel::Fatal;
  event.crash_signal = marker.signal;
  // The breadcrumbs of the crashed run died with it; this run's are not its.
  enqueue(std::move(event), false);
}

void SentryClient::enqueue(SentryEvent event, bool with_breadcrumbs) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() < QUEUE_CAPACITY) {
      // Copied, not moved out, so later reports carry the same breadcrumbs again. The copy is made
      // at queueing time and leaves out anything added afterwards.
      if (with_breadcrumbs) event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
      queue_.push_back(std::move(event));
      changed_.notify_all();
      return;
    }
    ++dropped_;
  }
  log().warn("error report dropped: {} reports are already waiting", QUEUE_CAPACITY);
}

bool SentryClient::flush(base::Clock::Duration limit) {
  std::unique_lock lock(mutex_);
  return clock_->wait_until(lock, changed_, clock_->now() + limit, {}, [&] { return queue_.empty() && !sending_; });
}

std::size_t SentryClient::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void SentryClient::run(std::stop_token stop) {
  // Dereferenced unchecked because the constructor starts this thread only when an endpoint is
  // set.
  const SentryDsn& dsn = *options_.dsn;
  const std::string url = dsn.envelope_url();
  const std::string auth = dsn.auth_header(fmt::format("tervanholt.native/{}", options_.release));
  std::unique_lock lock(mutex_);
  for (;;) {
    // A plain wait: the queue only fills from callers, time plays no part.
    changed_.wait(lock, stop, [&] { return !queue_.empty(); });
    // Checked even if events are waiting, which is why a stop leaves the rest of the queue unsent.
    if (stop.stop_requested()) return;
    SentryEvent event = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so flush() cannot see an empty queue and miss the report
    // in flight.
    sending_ = true;
    lock.unlock();
    const std::string body = event_envelope(event_payload(event, frame_), clock_->utc_now());
    auto sent = transport_->send({url, auth, body});
    // A failed send is logged and not retried; for flush() it counts as done.
    if (!sent) log().warn("error report to {} not sent: {}", dsn.origin(), sent.error());
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace tervanholt::app
