#pragma once
// A loopback stand-in for the error-reporting service: it takes envelopes on
// POST /api/{project}/envelope/ at 127.0.0.1 and keeps every request.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tervanholt::test {

struct ReceivedEnvelope {
  std::string path;
  std::string auth;          // X-Sentry-Auth
  std::string content_type;  // Content-Type
  std::string body;
};

// An envelope taken apart: its header, its one item's header and payload.
struct ParsedEnvelope {
  base::Json header;
  base::Json item;
  std::string payload;
  base::Json event;
};
std::optional<ParsedEnvelope> parse_envelope(const std::string& body);

class EnvelopeReceiver {
 public:
  static constexpr const char* PUBLIC_KEY = "0123456789abcdef0123456789abcdef";

  EnvelopeReceiver();
  ~EnvelopeReceiver();

  // "http://{PUBLIC_KEY}@127.0.0.1:{port}/42"
  std::string dsn() const;
  // The next requests are answered with these statuses, then with 200.
  void answer_next(std::vector<int> statuses);
  std::vector<ReceivedEnvelope> received() const;
  // Waits (real time, bounded) until at least n requests came.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervanholt::test
