/*
 * Sends one HTTP request over libcurl and turns the outcome into either a whole answer or a
 * failure with a readable text. send() borrows an easy handle from a small mutex-guarded idle
 * list, sets every option afresh, runs the transfer on the calling thread and returns the handle
 * before it judges the result. During the transfer libcurl calls back into the functions below,
 * which collect the answer, supply a streamed body and rewind it. The callbacks report trouble
 * through their own state, which send() reads afterwards to name the real cause instead of
 * libcurl's general error.
 */
#include "upload/supabase_http.h"

#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "upload/supabase_stall.h"
#include "upload/supabase_url.h"

namespace tervanholt::upload {

namespace {

// Bounds the waiting handles, not the concurrent requests: a fifth simultaneous send() still gets
// a new handle, and whichever comes back to a full list is closed along with its connections.
constexpr std::size_t MAX_IDLE_HANDLES = 4;

// Collects one transfer's answer; too_large tells a deliberate stop from an ordinary write error,
// since libcurl reports both alike.
struct AnswerSink {
  std::string body;
  bool too_large = false;
};

// libcurl hands over the body in pieces and treats a return other than the piece's length as an
// error. The limit itself is still accepted: with 16,777,000 bytes held, a piece of 216 reaches
// 16,777,216 and is kept, while one of 217 is refused whole.
std::size_t write_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > MAX_ANSWER_BYTES) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body.append(data, n);
  return n;
}

// A count of 0 tells libcurl that the body has ended, so a read failure must return the abort code
// instead; otherwise it would pass for an early end of file.
std::size_t read_file_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  const auto got = static_cast<FileBody*>(user)->read(buffer, size * count);
  return got ? *got : CURL_READFUNC_ABORT;
}

// libcurl rewinds the body when it has to send it again, for instance after a reused connection
// turns out to be dead. Only absolute, non-negative offsets are served, which also keeps the cast
// to unsigned from wrapping.
int seek_file_body(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<FileBody*>(user)->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                 : CURL_SEEKFUNC_FAIL;
}

// Whole seconds are shortened: 60000 ms gives "60 s", but 1500 ms stays "1500 ms" so that nothing
// is rounded away.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

// The result is not checked here because a constructor has no failure to return; take_handle()
// asks again and yields null if the set-up failed.
HttpClient::HttpClient(std::chrono::milliseconds connect_timeout) : connect_timeout_(connect_timeout) {
  curl_ready();
}

// Takes the handle returned last, whose connections are the likeliest to be still open. The lock
// covers just the list, so creating a new handle does not hold up other threads.
CurlEasy HttpClient::take_handle() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      CurlEasy handle = std::move(idle_.back());
      idle_.pop_back();
      curl_easy_reset(handle.get());  // forgets every option, keeps open connections
      return handle;
    }
  }
  return CurlEasy(curl_ready() ? curl_easy_init() : nullptr);
}

// Takes ownership in either case; a handle that finds the list full is cleaned up by its deleter.
void HttpClient::give_back(CurlEasy handle) const {
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() < MAX_IDLE_HANDLES) idle_.push_back(std::move(handle));
}

std::expected<HttpAnswer, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  const auto origin = url_origin(request.url);
  // Captures only the origin, so the URL's path and query stay out of the text built here.
  auto failure = [&](HttpFailure::Kind kind, std::string_view detail) {
    return std::unexpected(HttpFailure{kind, fmt::format("error sending request to {}: {}", origin, detail)});
  };

  CurlEasy handle = take_handle();
  if (!handle) return failure(HttpFailure::Kind::Transport, "the HTTP library could not be initialised");
  CURL* h = handle.get();

  CurlSlist headers;
  for (const auto& line : request.headers) {
    // Appending returns the list's head, or null with the old list untouched. Ownership is
    // therefore released only after success: releasing earlier would leak the list on failure, and
    // resetting without a release would free the nodes that the new head still uses.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return failure(HttpFailure::Kind::Transport, "out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(grown);
  }

  // Starts out empty so that the test after the transfer can tell whether libcurl wrote a message.
  // It is this call's own memory, so the text survives the handle's reset.
  char error_buffer[CURL_ERROR_SIZE] = {};
  AnswerSink sink;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several threads
  // sending at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl_easy_setopt is variadic and reads a long for these options, so the casts are required and
  // not cosmetic.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Built even without a limit, so that stalled() can be asked later; an unattached watch stays
  // false.
  StallWatch stall(request.stall_limit);
  if (request.stall_limit.count() > 0) stall.attach(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_answer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const std::string_view method = request.method;
  curl_off_t body_size = 0;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Methods with a body go through libcurl's POST machinery; for PATCH only the word in the
    // request line is replaced.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
    if (request.file) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file_body);
      curl_easy_setopt(h, CURLOPT_READDATA, request.file);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_file_body);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, request.file);
      body_size = static_cast<curl_off_t>(request.file->size());
    } else {
      // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
      // transfer is over. The size set below lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      body_size = static_cast<curl_off_t>(request.body.size());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
  }

  const CURLcode code = curl_easy_perform(h);
  // Both figures must be read before the reset and before the handle goes back, as another thread
  // may then take it at once.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t sent = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  // The handle may still point at this call's buffers; clear them before
  // it waits in the idle list.
  curl_easy_reset(h);
  give_back(std::move(handle));

  // The specific causes come before the general code, because an aborted read, an oversized answer
  // and a stall each make curl_easy_perform fail too. Only a read failure gets the BodyRead kind,
  // with the file's own text and no mention of the server.
  if (request.file && request.file->failure()) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::BodyRead, *request.file->failure()});
  }
  if (sink.too_large) {
    return failure(HttpFailure::Kind::Transport,
                   fmt::format("the answer body is larger than {} bytes", MAX_ANSWER_BYTES));
  }
  if (stall.stalled()) {
    return failure(HttpFailure::Kind::Transport,
                   fmt::format("nothing was sent or received for {}", duration_text(request.stall_limit)));
  }
  if (code != CURLE_OK) {
    // Also when a status line came first: an answer cut short is no answer,
    // and a server that closes after an early answer may not hold the body.
    return failure(HttpFailure::Kind::Transport,
                   error_buffer[0] ? std::string_view(error_buffer) : curl_easy_strerror(code));
  }
  // A refusal may come before the body is read; an acceptance of a body the
  // server did not get whole accepts nothing.
  if (sent != body_size && status >= 200 && status <= 299) {
    return failure(HttpFailure::Kind::Transport,
                   fmt::format("the server answered {} after {} of {} body bytes", status, sent, body_size));
  }
  return HttpAnswer{status, std::move(sink.body)};
}

// A status with no case here, such as 599, comes out as the bare number.
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
}

}  // namespace tervanholt::upload
