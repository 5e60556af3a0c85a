#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "reporting/error_reporting.h"
#include "base/error_reporter.h"
#include "envelope_receiver.h"
#include "fakes.h"
#include "platform/crash_marker.h"
#include "support/process.h"

using namespace tervanholt;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

platform::Environment env_in(const test_support::TempHome& home, std::optional<std::string> dsn) {
  platform::Environment env;
  for (const auto& [k, v] : home.env()) {
    if (k == "HOME" || k.rfind("XDG_", 0) == 0) env[k] = v;
  }
  if (dsn) env["SENTRY_DSN"] = *dsn;
  return env;
}

app::ErrorReportingSetup setup_for(platform::Environment env, std::shared_ptr<app::SentryTransport> transport,
                                   bool crash_handler) {
  app::ErrorReportingSetup s;
  s.env = std::move(env);
  s.builtin_dsn = "";
  s.transport = std::move(transport);
  s.clock = base::system_clock();
  s.os_release = std::make_shared<test::TextOsRelease>(test::DEBIAN_OS_RELEASE);
  s.crash_handler = crash_handler;
  return s;
}

// A child of this test program (a death test) starts error reporting as the
// program does and is then ended by `signal`, sent for real.
void crash_child(const platform::Environment& env, int signal) {
  app::start_error_reporting(setup_for(env, std::make_shared<test::GatedTransport>(), true));
  ::kill(::getpid(), signal);
  ::_exit(0);  // not reached when the signal ends the process
}

}  // namespace

// The crashing child is forked, not re-run from the start: a re-run would
// make a home of its own and leave its marker where the parent never looks.
// No other thread runs at the fork (reporting starts after it).
TEST(CrashReport, ACrashLeavesAMarkerThatTheNextStartSendsOnceAndRemoves) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test_support::TempHome home;
  const auto crashed_env = env_in(home, "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/42");
  const fs::path marker = app::crash_marker_path(crashed_env);
  EXPECT_EQ(marker, fs::path(crashed_env.at("XDG_DATA_HOME")) / "com.dunmere.tervanholt" / "crash.marker");

  EXPECT_EXIT(crash_child(crashed_env, SIGSEGV), testing::KilledBySignal(SIGSEGV), "");
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(marker);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = platform::parse_crash_marker(text);
  EXPECT_EQ(parsed.signal, SIGSEGV) << text;
  EXPECT_EQ(parsed.release, "1.1.3") << text;
  EXPECT_NEAR(static_cast<double>(parsed.time), static_cast<double>(::time(nullptr)), 300.0) << text;

  test::EnvelopeReceiver receiver;
  app::start_error_reporting(setup_for(env_in(home, receiver.dsn()), app::curl_sentry_transport(), false));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(app::flush_error_reports(10s));
  ASSERT_TRUE(receiver.wait_for(1));
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  const auto envelope = test::parse_envelope(got[0].body);
  ASSERT_TRUE(envelope);
  const auto& e = envelope->event;
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["release"], "1.1.3");
  EXPECT_EQ(e["environment"], "production");
  const auto& exception = e["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);

  // Once sent, the crash is not sent again.
  app::start_error_reporting(setup_for(env_in(home, receiver.dsn()), app::curl_sentry_transport(), false));
  ASSERT_TRUE(app::flush_error_reports(10s));
  EXPECT_EQ(receiver.received().size(), 1u);
  app::start_error_reporting(setup_for(env_in(home, ""), nullptr, false));
}

TEST(CrashReport, EveryCrashSignalLeavesItsMarker) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int signal : {SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    test_support::TempHome home;
    const auto env = env_in(home, "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/42");
    EXPECT_EXIT(crash_child(env, signal), testing::KilledBySignal(signal), "") << platform::signal_name(signal);
    auto marker = platform::take_crash_marker(app::crash_marker_path(env));
    ASSERT_TRUE(marker) << platform::signal_name(signal);
    EXPECT_EQ(marker->signal, signal);
    EXPECT_FALSE(fs::exists(app::crash_marker_path(env)));
  }
}

TEST(CrashReport, WithReportingOffAMarkerIsRemovedAndNothingSent) {
  test_support::TempHome home;
  const auto env = env_in(home, "");
  const auto marker = app::crash_marker_path(env);
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << platform::crash_marker_text(SIGSEGV, 1'700'000'000, "1.1.3");
  auto transport = std::make_shared<test::GatedTransport>();
  app::start_error_reporting(setup_for(env, transport, true));
  base::error_reporter().add_breadcrumb("c", "b", base::ReportLevel::Info);
  base::error_reporter().capture_message("m", base::ReportLevel::Error);
  EXPECT_TRUE(app::flush_error_reports(0s));
  EXPECT_EQ(transport->entered(), 0u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(CrashMarker, ADamagedMarkerStillStandsForACrash) {
  const auto round = platform::parse_crash_marker(platform::crash_marker_text(SIGBUS, 1'712'345'678, "1.1.3"));
  EXPECT_EQ(round.signal, SIGBUS);
  EXPECT_EQ(round.time, 1'712'345'678);
  EXPECT_EQ(round.release, "1.1.3");
  for (const char* damaged : {"", "garbage", "signal x\ntime -5\nrelease \x01", "signal 99\n", "signal 11 12\n"}) {
    const auto m = platform::parse_crash_marker(damaged);
    EXPECT_EQ(m.signal, 0) << damaged;
    EXPECT_EQ(m.time, 0) << damaged;
    EXPECT_EQ(m.release, "") << damaged;
  }
  EXPECT_EQ(platform::signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(platform::signal_name(64), "signal 64");
}
