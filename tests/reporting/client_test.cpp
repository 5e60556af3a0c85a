/*
 * Checks how reports travel from a caller through the client's bounded queue to a transport, and
 * what happens when that transport is slow, refused or absent. Two tests send over real HTTP with
 * curl to a local receiver and look at what arrived. The others use an in-memory transport with a
 * gate, which can hold a send in progress for as long as a test needs. Reports are sent in the
 * background, so a test calls flush, and waits for the receiver where there is one, before it
 * reads the results.
 */
#include <future>

#include <gtest/gtest.h>

#include "reporting/sentry_client.h"
#include "reporting/sentry_contexts.h"
#include "envelope_receiver.h"
#include "fakes.h"

using namespace tervanholt;
using namespace std::chrono_literals;
using app::SentryClient;
using base::Json;
using base::ReportLevel;

namespace {

// An empty dsn leaves `o.dsn` without a value, which is how the last test switches reporting off.
app::SentryOptions options_for(const std::string& dsn, std::string environment = "staging") {
  app::SentryOptions o;
  o.dsn = app::parse_sentry_dsn(dsn);
  o.release = "1.1.3";
  o.environment = std::move(environment);
  return o;
}

// Fixed system text and kernel values, so the expected contexts do not depend on the machine that
// runs the test.
Json debian_contexts() {
  test::TextOsRelease os(test::DEBIAN_OS_RELEASE);
  return app::system_contexts(os, {"6.1.0-18-amd64", "x86_64"});
}

// Gives nullopt when the body does not parse as an envelope.
std::optional<Json> event_of(const app::SentryRequest& request) {
  auto e = test::parse_envelope(request.body);
  if (!e) return std::nullopt;
  return e->event;
}

}  // namespace

TEST(SentryClient, SendsTheEnvelopeOfAMessageToTheService) {
  test::EnvelopeReceiver receiver;
  SentryClient client(options_for(receiver.dsn()), debian_contexts(), app::curl_sentry_transport(), nullptr);
  client.add_breadcrumb("private-mode", "transcription failed: engine", ReportLevel::Warning);
  client.add_breadcrumb("upload", "queued \xff", ReportLevel::Info);
  client.capture_message("Failed to initialize upload queue: disk full", ReportLevel::Error);
  ASSERT_TRUE(client.flush(10s));
  ASSERT_TRUE(receiver.wait_for(1));

  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/42/envelope/");
  EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");
  EXPECT_NE(got[0].auth.find("sentry_key=" + std::string(test::EnvelopeReceiver::PUBLIC_KEY)), std::string::npos)
      << got[0].auth;
  EXPECT_NE(got[0].auth.find("sentry_version=7"), std::string::npos);

  const auto envelope = test::parse_envelope(got[0].body);
  ASSERT_TRUE(envelope) << got[0].body;
  EXPECT_EQ(envelope->item["type"], "event");
  // The length must count the payload as sent, after the invalid byte in the second breadcrumb has
  // been replaced.
  EXPECT_EQ(envelope->item["length"], envelope->payload.size());
  const Json& e = envelope->event;
  EXPECT_EQ(envelope->header["event_id"], e["event_id"]);
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["release"], "1.1.3");
  EXPECT_EQ(e["environment"], "staging");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["message"]["formatted"], "Failed to initialize upload queue: disk full");
  EXPECT_FALSE(e.contains("exception"));  // no stack trace or exception for a plain message
  EXPECT_FALSE(e.contains("user"));
  EXPECT_FALSE(e.contains("server_name"));
  EXPECT_EQ(e["contexts"]["os"]["name"], "Debian GNU/Linux");
  EXPECT_EQ(e["contexts"]["os"]["version"], "12");
  EXPECT_EQ(e["contexts"]["os"]["kernel_version"], "6.1.0-18-amd64");
  EXPECT_EQ(e["contexts"]["device"]["arch"], "x86_64");
  const Json& crumbs = e["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["category"], "private-mode");
  EXPECT_EQ(crumbs[0]["message"], "transcription failed: engine");
  EXPECT_EQ(crumbs[0]["level"], "warning");
  EXPECT_EQ(crumbs[1]["message"], "queued \xef\xbf\xbd");  // invalid UTF-8 replaced, never a failed report
  EXPECT_EQ(crumbs[1]["level"], "info");
}

TEST(SentryClient, KeepsTheLastHundredBreadcrumbs) {
  auto transport = std::make_shared<test::GatedTransport>();
  SentryClient client(options_for("http://k@127.0.0.1:9/1"), Json::object(), transport, nullptr);
  // Of the messages 0 to 149 the first fifty are pushed out, which leaves 50 to 149 with the
  // oldest first.
  for (int i = 0; i < 150; ++i) client.add_breadcrumb("c", std::to_string(i), ReportLevel::Info);
  client.capture_message("m", ReportLevel::Warning);
  ASSERT_TRUE(client.flush(10s));
  ASSERT_EQ(transport->requests().size(), 1u);
  const auto event = event_of(transport->requests()[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["level"], "warning");
  const Json& crumbs = (*event)["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "50");
  EXPECT_EQ(crumbs.back()["message"], "149");
}

TEST(SentryClient, CallersNeverWaitForAStalledService) {
  // The gate starts closed, so the first send stays in progress until open() is called.
  auto transport = std::make_shared<test::GatedTransport>(false);
  SentryClient client(options_for("http://k@127.0.0.1:9/1"), Json::object(), transport, nullptr);
  constexpr std::size_t kReports = 1000;
  // Reporting runs on a thread of its own so that a blocked caller shows up as a timeout of the
  // wait below.
  auto done = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < kReports; ++i) {
      client.add_breadcrumb("c", "b", ReportLevel::Info);
      client.capture_message("m" + std::to_string(i), ReportLevel::Error);
    }
  });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "a report waited for the stalled transport";
  ASSERT_TRUE(transport->wait_entered(1));
  // One report is in flight, the queue is full, the rest were dropped.
  const auto dropped = client.dropped();
  // The accepted count depends on when the sender takes m0 off the queue. If that happens while
  // reports still come in, its place is filled again and capacity + 1 are accepted; if only after
  // the last one, just capacity. The two bounds cover both cases.
  EXPECT_GE(dropped, kReports - SentryClient::QUEUE_CAPACITY - 1);
  EXPECT_LE(dropped, kReports - SentryClient::QUEUE_CAPACITY);
  transport->open();
  ASSERT_TRUE(client.flush(30s));
  // Each report that was not counted as dropped must arrive once the gate is open.
  EXPECT_EQ(transport->requests().size(), kReports - dropped);
  // The oldest reports are the ones kept.
  EXPECT_EQ((*event_of(transport->requests()[0]))["message"]["formatted"], "m0");
}

TEST(SentryClient, FlushGivesUpAtItsLimit) {
  auto clock = std::make_shared<base::ManualClock>();
  auto transport = std::make_shared<test::GatedTransport>(false);
  SentryClient client(options_for("http://k@127.0.0.1:9/1"), Json::object(), transport, clock);
  client.capture_message("while exiting", ReportLevel::Error);
  // The report has to be in the transport's hands before the flush, so that the flush has
  // something unfinished to wait for.
  ASSERT_TRUE(transport->wait_entered(1));
  auto flushed = std::async(std::launch::async, [&] { return client.flush(2s); });
  // Time may move only once flush is waiting on the clock. Advanced earlier, the 1999 ms could
  // pass before its limit was set, and the final 1 ms would not reach it.
  ASSERT_TRUE(clock->await_waiters(1));
  clock->advance(1999ms);
  // The 50 ms are real time: at 1999 of 2000 ms on the manual clock, flush must still be waiting.
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(flushed.get());
  transport->open();
  // Giving up does not discard the report: once the gate opens, a second flush succeeds and the
  // same single request is there.
  EXPECT_TRUE(client.flush(10s));
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(SentryClient, AReportTheServiceRefusesDoesNotStopTheNext) {
  test::EnvelopeReceiver receiver;
  // Set before the first capture, since sending may begin as soon as a report is queued.
  receiver.answer_next({503});
  SentryClient client(options_for(receiver.dsn()), Json::object(), app::curl_sentry_transport(), nullptr);
  client.capture_message("first", ReportLevel::Error);
  client.capture_message("second", ReportLevel::Error);
  ASSERT_TRUE(client.flush(10s));
  ASSERT_TRUE(receiver.wait_for(2));
  // Exactly two requests: the refused report was not sent again, and the second still went out.
  EXPECT_EQ(receiver.received().size(), 2u);
}

TEST(SentryClient, WithoutAnEndpointNothingIsSent) {
  auto transport = std::make_shared<test::GatedTransport>();
  app::SentryOptions off = options_for("");
  ASSERT_FALSE(off.dsn);
  SentryClient client(off, Json::object(), transport, nullptr);
  EXPECT_FALSE(client.enabled());
  client.add_breadcrumb("c", "b", ReportLevel::Info);
  client.capture_message("m", ReportLevel::Error);
  client.capture_crash({11, 1'700'000'000, "1.1.3"});
  // With nothing pending, flush succeeds even with a limit of zero.
  EXPECT_TRUE(client.flush(0s));
  // Counts entries into the transport, so it also rules out a send that was begun but not
  // finished.
  EXPECT_EQ(transport->entered(), 0u);
}
