#pragma once
// A loopback file server for the model download: serves files by path with
// byte ranges ("bytes=N-") or with one scripted misbehaviour each, over http
// or, given a certificate, https. It listens on 127.0.0.1 at a free port,
// logs every request, and stops (waking every stall) when destroyed.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tervanholt::test {

enum class Serve {
  Ranges,           // 200 with the file; 206 from a "bytes=N-" start; 416 from the end on
  IgnoreRange,      // 200 with the whole file, whatever was asked
  RefuseRange,      // 416 to every range; 200 with the file otherwise
  NotFound,         // 404
  OneByteTooMany,   // 200 with the file and one byte more
  ShortBody,        // 200 with all but the last 100 bytes, announced as such
  CutOff,           // announces the whole file, sends half of it and closes
  WrongRange,       // asked for a range: 206 that starts one byte later; else 200
  PartialAlways,    // 206 from byte 10 on, whatever was asked
  StallBeforeHead,  // answers nothing until released
  StallMidBody,     // announces the whole file, sends `stall_after` bytes, waits until released
  Redirect,         // 302 to `location`
};

struct Route {
  std::string body;
  Serve serve = Serve::Ranges;
  std::size_t stall_after = 0;
  std::string location;
};

struct SeenRequest {
  std::string path;
  std::optional<std::string> range;
};

struct TlsFiles {
  std::string certificate;
  std::string key;
};

class RangeServer {
 public:
  explicit RangeServer(std::optional<TlsFiles> tls = std::nullopt);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  void route(const std::string& path, Route route);
  // "http://127.0.0.1:PORT/path" (https with TLS).
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;
  // Number of answers that are stalled right now.
  std::size_t stalled() const;
  // Ends every stall.
  void release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A self-signed certificate for 127.0.0.1 and its key, written into `folder`
// with the openssl tool; nothing when that fails.
std::optional<TlsFiles> make_test_certificate(const std::string& folder);

}  // namespace tervanholt::test
