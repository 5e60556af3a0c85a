#pragma once
// How an envelope reaches the error-reporting service; a test hands in its
// own. Called from the client's sending thread only.
#include <expected>
#include <memory>
#include <string>

namespace tervanholt::app {

struct SentryRequest {
  std::string url;   // the envelope endpoint; holds no key
  std::string auth;  // the X-Sentry-Auth value; holds the key
  std::string body;  // the envelope
};

class SentryTransport {
 public:
  virtual ~SentryTransport() = default;
  // Posts the envelope; the reason when it was not taken (no answer, or an
  // answer other than 2xx). Never holds the key or the full URL.
  virtual std::expected<void, std::string> send(const SentryRequest& request) = 0;
};

// libcurl, the system's certificates, no redirects, bounded by time-outs.
std::shared_ptr<SentryTransport> curl_sentry_transport();

}  // namespace tervanholt::app
