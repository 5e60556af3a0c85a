#pragma once
// The hosted-backend client's HTTP exchange over libcurl: one request, one
// answer (any status) or a failure. TLS checks the peer against the system's
// trusted certificates; only http and https are spoken; redirects are not
// followed; the path is sent exactly as given (no dot-segment squashing).
// Failure texts name the server by scheme and host only.
//
// An answer counts only when it came back whole: a status line followed by
// a broken connection is a failure. A success status counts only when the
// whole request body went out before it; a refusal may come early.
//
// One HttpClient is shared by all requests and may carry them concurrently;
// it keeps a few idle handles so connections are reused.
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "upload/supabase_body.h"
#include "upload/supabase_curl.h"

namespace tervanholt::upload {

struct HttpRequest {
  const char* method = "GET";        // "GET", "POST" or "PATCH"
  std::string url;                   // complete and already encoded
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::string body;                  // sent when `file` is null
  FileBody* file = nullptr;          // streamed instead of `body`
  // The limit on the whole request; zero for none.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // The longest time nothing moves (StallWatch); zero for none.
  std::chrono::milliseconds stall_limit{0};
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    Transport,  // no answer, time-out, stall, TLS failure, an answer cut
                // short, or a success before the whole body was sent
    BodyRead,   // the streamed file could not be read during the transfer
  };
  Kind kind;
  std::string text;
};

// Answers larger than this are not read.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{16} << 20;

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds connect_timeout);

  std::expected<HttpAnswer, HttpFailure> send(const HttpRequest& request) const;

 private:
  CurlEasy take_handle() const;
  void give_back(CurlEasy handle) const;

  std::chrono::milliseconds connect_timeout_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<CurlEasy> idle_;
};

// "404 Not Found": the number and its standard reason phrase (the number
// alone for a status without one).
std::string status_text(long status);

}  // namespace tervanholt::upload
