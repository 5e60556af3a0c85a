/*
 * Runs one GET through libcurl's multi interface and streams the answer to a BodyReader. get()
 * sets up the handle, then alternates between letting libcurl work and waiting briefly; meanwhile
 * libcurl calls on_header, on_body and on_progress, which share one Transfer with the loop. A
 * callback that wants to end the transfer sets a flag there and makes libcurl abort. The loop
 * reads these flags before libcurl's own result, so a stop or cancel is not mistaken for a network
 * error.
 */
#include "transcribe/model_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "transcribe/http_text.h"
#include "upload/supabase_curl.h"

namespace tervanholt::transcribe {

namespace {

using upload::CurlEasy;
using upload::CurlText;
using upload::CurlUrl;

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Keeps an easy handle on a multi handle for one transfer; both outlive it.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  // An easy handle must leave its multi handle before either is cleaned up. get() declares this
  // object after both, so it is destroyed first.
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// How often the transfer loop wakes while nothing arrives, to look at the
// cancel request and the read time-out.
constexpr int POLL_MS = 100;

// The state of one get() call, living on its stack. Each header line and each piece of the body
// renews last_activity, from which both the reader's silence and the read time-out are measured.
struct Transfer {
  CURL* easy;
  BodyReader& reader;
  const base::Clock& clock;
  base::Clock::MonoTime last_activity;
  HttpHead head;
  bool head_sent = false;
  bool stopped = false;
  bool cancelled = false;

  // A cancel sticks: once the reader has said yes it is not asked again, so the callback that
  // aborts and the loop that reports see the same answer.
  bool cancel_now() {
    if (!cancelled && reader.cancel_requested(clock.now() - last_activity)) cancelled = true;
    return cancelled;
  }
  // Passes the head on once. Later calls only repeat whether the reader still wants the body,
  // which lets on_body call this for every piece.
  bool send_head() {
    if (head_sent) return !stopped;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    if (!reader.head(head)) stopped = true;
    return !stopped;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The sizes are compared first because std::equal is given no end for b. Case is ignored, as
// header names may come in any.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning any number other than n would make libcurl abort the transfer.
  const std::size_t n = size * count;
  t->last_activity = t->clock.now();
  const std::string_view line(data, n);
  // Every answer (a redirect, then the final one) starts with its status
  // line; only the last answer's headers count.
  if (line.starts_with("HTTP/")) {
    t->head = {};
    return n;
  }
  // The line still carries its CR LF, which trim takes off: "Content-Range: bytes 5-9/10" is
  // stored as "bytes 5-9/10". Lines without a colon, such as the blank one ending the head, are
  // passed over.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && same_name(trim(line.substr(0, colon)), "content-range"))
    t->head.content_range = std::string(trim(line.substr(colon + 1)));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Renewed before the cancel question, so a piece that arrives after a long wait is not itself
  // counted as silence.
  t->last_activity = t->clock.now();
  // Cancel is asked first, so a cancelled transfer does not reach the reader's head(), which may
  // open or truncate a file.
  if (t->cancel_now() || !t->send_head()) return CURL_WRITEFUNC_ERROR;
  if (n == 0) return 0;
  if (!t->reader.data(std::string_view(data, n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called by libcurl often while a transfer runs, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any value but 0 makes libcurl abort.
  return static_cast<Transfer*>(user)->cancel_now() ? 1 : 0;
}

std::string failure_text(CURLcode code, const char* error_buffer) {
  // The buffer holds the more specific message but may stay empty, in which case the general text
  // for the code is used.
  return scrub_urls(error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl_easy_strerror(code));
}

}  // namespace

std::expected<ModelHttpClient, TranscribeError> ModelHttpClient::create(HttpOptions options,
                                                                        std::shared_ptr<base::Clock> clock) {
  if (!upload::curl_ready())
    return std::unexpected(TranscribeError::with_detail(TranscribeError::Kind::Download,
                                                        "the HTTP library could not be initialised"));
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return std::unexpected(
        TranscribeError::with_detail(TranscribeError::Kind::Download, "the HTTP library was built without TLS"));
  return ModelHttpClient(std::move(options), std::move(clock));
}

std::expected<TransferEnd, std::string> ModelHttpClient::get(const std::string& url, std::uint64_t from,
                                                             BodyReader& reader) const {
  // libcurl takes a C string and would silently stop at the NUL, using a shorter address than the
  // one given.
  if (url.find('\0') != std::string::npos) return std::unexpected(std::string("the address holds a NUL"));
  CurlUrl parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("out of memory"));
  // No flags are passed, so an address without a scheme is refused rather than completed by a
  // guess.
  if (auto uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(uc)));
  char* scheme_raw = nullptr;
  if (auto uc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0); uc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(uc)));
  // libcurl allocated this text and leaves freeing it to the caller, so it gets an owner at once.
  CurlText scheme(scheme_raw);
  // A download that started on https never continues in the clear.
  const char* redirect_protocols = std::string_view(scheme.get()) == "https" ? "https" : "http,https";

  // Everything the handles point at outlives them.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // From byte 400 this is "400-", everything from there to the end.
  const std::string range = fmt::format("{}-", from);
  // The silence is measured from here, so the time spent connecting counts towards it as well. The
  // easy handle is filled in below, before any callback can run.
  Transfer t{nullptr, reader, *clock_, clock_->now()};
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(std::string("the HTTP client could not be created"));
  CURL* h = easy.get();
  t.easy = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (from > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Without this libcurl would not call on_progress at all.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (auto mc = curl_multi_add_handle(multi.get(), h); mc != CURLM_OK)
    return std::unexpected(std::string(curl_multi_strerror(mc)));
  Attached attached(multi.get(), h);

  for (;;) {
    int running = 0;
    if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return std::unexpected(std::string(curl_multi_strerror(mc)));
    // These checks come before running is looked at, because an aborted transfer also counts as
    // finished. A cancel noticed in the same round as the normal end still wins.
    if (t.cancel_now()) return TransferEnd::Cancelled;
    if (t.stopped) return TransferEnd::Stopped;
    if (running == 0) break;
    if (clock_->now() - t.last_activity >= options_.read_timeout)
      return std::unexpected(fmt::format(
          "the server sent nothing for {} s",
          std::chrono::duration_cast<std::chrono::seconds>(options_.read_timeout).count()));
    // Returns early when the connection has something to do, so the 100 ms delay only an idle
    // transfer.
    if (auto mc = curl_multi_poll(multi.get(), nullptr, 0, POLL_MS, nullptr); mc != CURLM_OK)
      return std::unexpected(std::string(curl_multi_strerror(mc)));
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  // No running transfer means only that it ended; whether it succeeded is told in its DONE
  // message.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  if (result != CURLE_OK) return std::unexpected(failure_text(result, error_buffer));
  // An empty body never reached on_body: the answer is judged now.
  if (!t.send_head()) return TransferEnd::Stopped;
  return TransferEnd::Complete;
}

}  // namespace tervanholt::transcribe
