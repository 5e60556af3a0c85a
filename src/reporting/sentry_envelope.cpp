/*
 * Frames an event as envelope header, item header and payload, each ended by a newline; the
 * payload is serialised before the item header, which states its size.
 */
#include "reporting/sentry_envelope.h"

#include "upload/time_text.h"

namespace tervanholt::app {

std::string event_envelope(const base::Json& event, base::Clock::UtcTime sent_at) {
  base::Json header = base::Json::object();
  if (event.contains("event_id")) header["event_id"] = event["event_id"];
  header["sent_at"] = upload::json_time_text(sent_at);
  const std::string payload = base::dump_json(event);
  base::Json item = base::Json::object();
  item["type"] = "event";
  // Counts the payload's bytes without the newline appended after it.
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  std::string out = base::dump_json(header);
  out += '\n';
  out += base::dump_json(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace tervanholt::app
