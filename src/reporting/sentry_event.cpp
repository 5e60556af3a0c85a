/*
 * Turns one report and the data shared by the process into the event's JSON, and makes random
 * event ids. The message, exception and breadcrumbs are added only when the event has them, while
 * release, environment and contexts come from the frame. event_payload copies the id it is given
 * and does not create one, so the id must be set beforehand.
 */
#include "reporting/sentry_event.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "platform/crash_marker.h"
#include "upload/time_text.h"

namespace tervanholt::app {

namespace {

// getrandom may deliver fewer bytes than asked, so the loop continues from `got` until the buffer
// is full.
void fill_random(std::uint8_t* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // An id only has to be unique among reports, not secret.
      std::random_device rd;
      for (; got < size; ++got) bytes[got] = static_cast<std::uint8_t>(rd());
    }
  }
}

base::Json breadcrumb_json(const SentryBreadcrumb& b) {
  base::Json j = base::Json::object();
  j["timestamp"] = upload::json_time_text(b.timestamp);
  j["type"] = "default";
  j["category"] = base::lossy_utf8(b.category);
  j["level"] = level_name(b.level);
  j["message"] = base::lossy_utf8(b.message);
  return j;
}

base::Json crash_exception(int signal) {
  const std::string name = platform::signal_name(signal);
  base::Json mechanism = base::Json::object();
  mechanism["type"] = "signalhandler";
  mechanism["handled"] = false;
  mechanism["synthetic"] = true;
  mechanism["meta"] = {{"signal", {{"number", signal}, {"name", name}}}};
  base::Json value = base::Json::object();
  value["type"] = name;
  value["value"] = fmt::format("the program ended on {}", name);
  value["mechanism"] = std::move(mechanism);
  return {{"values", base::Json::array({std::move(value)})}};
}

}  // namespace

std::string new_event_id() {
  std::uint8_t b[16];
  fill_random(b, sizeof b);
  // The high four bits become the version, 4: 0xab turns into 0x4b. In b[8] the top two bits
  // become the variant, 10: 0xc5 turns into 0x85.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string id;
  // Padding to two digits keeps the length at 32: the byte 0x05 adds "05", not "5".
  for (auto x : b) id += fmt::format("{:02x}", x);
  return id;
}

std::string_view level_name(base::ReportLevel level) {
  switch (level) {
    case base::ReportLevel::Debug: return "debug";
    case base::ReportLevel::Info: return "info";
    case base::ReportLevel::Warning: return "warning";
    case base::ReportLevel::Error: return "error";
    case base::ReportLevel::Fatal: return "fatal";
  }
  // Reached by a value without a case above, which is then reported as an error.
  return "error";
}

base::Json event_payload(const SentryEvent& event, const SentryEventFrame& frame) {
  base::Json j = base::Json::object();
  j["event_id"] = event.event_id;
  j["timestamp"] = upload::json_time_text(event.timestamp);
  j["platform"] = "native";
  j["level"] = level_name(event.level);
  if (!event.message.empty()) j["message"] = {{"formatted", base::lossy_utf8(event.message)}};
  if (event.crash_signal) j["exception"] = crash_exception(*event.crash_signal);
  j["release"] = base::lossy_utf8(frame.release);
  j["environment"] = base::lossy_utf8(frame.environment);
  j["contexts"] = frame.contexts;
  if (!event.breadcrumbs.empty()) {
    base::Json values = base::Json::array();
    for (const auto& b : event.breadcrumbs) values.push_back(breadcrumb_json(b));
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  j["sdk"] = {{"name", "tervanholt.native"}, {"version", base::lossy_utf8(frame.release)}};
  return j;
}

}  // namespace tervanholt::app
