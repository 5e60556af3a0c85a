#pragma once
// The error-reporting client: keeps the last breadcrumbs, turns messages
// into events and sends them from one background thread. Callers never wait
// for the network: reports go into a bounded queue, and a report that finds
// the queue full is dropped. Without an endpoint it reports nothing and
// starts no thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "reporting/sentry_event.h"
#include "reporting/sentry_options.h"
#include "reporting/sentry_transport.h"
#include "base/clock.h"
#include "base/error_reporter.h"
#include "base/json.h"
#include "platform/crash_marker.h"

namespace tervanholt::app {

class SentryClient : public base::ErrorReporter {
 public:
  // Reports waiting to be sent, at most.
  static constexpr std::size_t QUEUE_CAPACITY = 64;

  // `contexts` is the "contexts" object every event carries.
  SentryClient(SentryOptions options, base::Json contexts, std::shared_ptr<SentryTransport> transport,
               std::shared_ptr<base::Clock> clock);
  // Stops the sending thread after the report in flight; queued reports are dropped.
  ~SentryClient() override;
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  bool enabled() const { return options_.dsn.has_value(); }

  void capture_message(std::string_view message, base::ReportLevel level) override;
  void add_breadcrumb(std::string_view category, std::string_view message, base::ReportLevel level) override;
  // Queues the report of a crash of an earlier run, as that marker tells it.
  void capture_crash(const platform::CrashMarker& marker);

  // Waits until every queued report has been through the transport, at most
  // `limit`; true when the queue is empty and nothing is in flight.
  bool flush(base::Clock::Duration limit);

  // Reports dropped because the queue was full.
  std::size_t dropped() const;

 private:
  void enqueue(SentryEvent event, bool with_breadcrumbs);
  void run(std::stop_token stop);

  const SentryOptions options_;
  const SentryEventFrame frame_;
  const std::shared_ptr<SentryTransport> transport_;
  const std::shared_ptr<base::Clock> clock_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<SentryBreadcrumb> breadcrumbs_;
  std::deque<SentryEvent> queue_;
  bool sending_ = false;
  std::size_t dropped_ = 0;
  std::jthread sender_;  // last: it stops and joins before the members it uses go
};

}  // namespace tervanholt::app
