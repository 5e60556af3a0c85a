/*
 * Posts each envelope with a new libcurl easy handle, so no option or connection carries over
 * between calls. The call blocks until the transfer ends or times out, then reports a failed
 * set-up, a failed transfer or an HTTP status outside 2xx as text.
 */
#include <fmt/format.h>

#include "reporting/sentry_transport.h"
#include "base/version.h"
#include "upload/supabase_curl.h"

namespace tervanholt::app {

namespace {

// The total includes the connect phase: a connection that takes 4 s leaves at most 11 s for the
// rest.
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 15'000;

// Returning the full byte count tells libcurl the data was consumed; a smaller count would abort
// the transfer.
std::size_t discard_answer(char*, std::size_t size, std::size_t count, void*) { return size * count; }

class CurlSentryTransport : public SentryTransport {
 public:
  std::expected<void, std::string> send(const SentryRequest& request) override {
    if (!upload::curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
    upload::CurlEasy handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string("libcurl could not make a request"));
    CURL* h = handle.get();
    curl_slist* raw = nullptr;
    for (const std::string& line :
         {std::string("Content-Type: application/x-sentry-envelope"), fmt::format("X-Sentry-Auth: {}", request.auth)}) {
      // On failure the append returns null and leaves the old list as it was, so `raw` must keep
      // its pointer until the result is checked.
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (!next) {
        curl_slist_free_all(raw);
        return std::unexpected(std::string("out of memory"));
      }
      raw = next;
    }
    upload::CurlSlist headers(raw);
    const std::string agent = fmt::format("tervanholt/{}", base::PROGRAM_VERSION);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_answer);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps just the pointer, so the body must live until the transfer returns. The
    // explicit size below spares it a strlen, which would stop at a zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // libcurl's texts name at most the host, never the path or the key.
      return std::unexpected(std::string(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 302 ends here as an error too.
    if (status < 200 || status > 299) return std::unexpected(fmt::format("the service answered HTTP {}", status));
    return {};
  }
};

}  // namespace

std::shared_ptr<SentryTransport> curl_sentry_transport() { return std::make_shared<CurlSentryTransport>(); }

}  // namespace tervanholt::app
