#pragma once
// The framing of the envelope endpoint: a header line, then each item's
// header line and payload. One event per envelope.
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace tervanholt::app {

// The envelope of one event payload (which carries its own "event_id").
std::string event_envelope(const base::Json& event, base::Clock::UtcTime sent_at);

}  // namespace tervanholt::app
