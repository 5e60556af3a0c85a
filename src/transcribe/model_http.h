#pragma once
// The HTTP client of the model download: one GET at a time, streamed to a
// reader, with a connect time-out, a read time-out measured on the injected
// clock, no limit on the whole transfer, and a cancel that is noticed within
// about 100 ms even while the server sends nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "transcribe/error.h"

namespace tervanholt::transcribe {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest wait for the answer's head, and then for each next piece of its body.
  std::chrono::milliseconds read_timeout{60'000};
  // Certificates to trust instead of the system's (tests); empty: the system's.
  std::string ca_file;
};

// The final answer's status and the headers the download looks at.
struct HttpHead {
  long status = 0;
  std::optional<std::string> content_range;
};

// What a transfer reports to its reader, on the calling thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The final answer (after redirects) is known, before any of its body;
  // also called, with no body following, when the body is empty. False stops
  // the transfer.
  virtual bool head(const HttpHead& head) = 0;
  // The next piece of the body; false stops the transfer.
  virtual bool data(std::string_view piece) = 0;
  // Asked before every piece and while waiting, with how long the server has
  // sent nothing; true ends the transfer.
  virtual bool cancel_requested(base::Clock::Duration silent_for) = 0;
};

enum class TransferEnd {
  Complete,   // the body ended normally
  Stopped,    // the reader returned false
  Cancelled,  // the reader asked to cancel
};

class ModelHttpClient {
 public:
  // Fails with download and the client library's text when it cannot be set up.
  static std::expected<ModelHttpClient, TranscribeError> create(HttpOptions options,
                                                                std::shared_ptr<base::Clock> clock);

  // GETs url, from byte `from` on (Range: bytes={from}-) when from > 0.
  // Redirects are followed, but from https only to https. A failure of the
  // address, the connection or the transfer is the client's error text, with
  // addresses in it cut down to scheme and host.
  std::expected<TransferEnd, std::string> get(const std::string& url, std::uint64_t from, BodyReader& reader) const;

 private:
  ModelHttpClient(HttpOptions options, std::shared_ptr<base::Clock> clock)
      : options_(std::move(options)), clock_(std::move(clock)) {}
  HttpOptions options_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace tervanholt::transcribe
