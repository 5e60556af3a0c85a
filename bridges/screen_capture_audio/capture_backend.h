#pragma once
// What the bridge needs of the sound server: where the played audio can be
// recorded and a stream that records it. The server implementation is
// PulseMonitorBackend; tests script their own to drive the bridge's races.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tervanholt::sc_bridge {

// One buffer as the stream delivered it; `data` holds frames × channels samples.
struct AudioBuffer {
  const void* data = nullptr;
  std::size_t frames = 0;
  double rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  bool is_float = false;
  bool non_interleaved = false;
};

// Called with an error text, or nullopt on success.
using Completion = std::function<void(std::optional<std::string> error)>;
// Receives every buffer in order, on one thread at a time.
using BufferOutput = std::function<void(const AudioBuffer&)>;
// Told once, with the reason, when the stream fails to start or fails later.
using FailureOutput = std::function<void(std::string error)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts recording; `done` runs once, when the server accepted or refused it.
  virtual void start(Completion done) = 0;
  // Stops recording; `done` runs once, when the server confirmed the stop.
  virtual void stop(Completion done) = 0;
  // Detaches the output; no buffer is delivered after this returns.
  virtual void remove_output() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Finds what to record (the name of the source playing the default sink)
  // and answers once, possibly on another thread: the name, an empty name
  // when there is no sink, or an error text.
  virtual void query_content(std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // A stream, not yet started, recording `source` into `output`; its failure,
  // if any, goes to `failed`.
  virtual std::expected<std::shared_ptr<CaptureStream>, std::string> create_stream(const std::string& source,
                                                                                   BufferOutput output,
                                                                                   FailureOutput failed) = 0;
  // The reason the connection to the server broke, while it is broken;
  // nothing while it is up or before one was made.
  virtual std::optional<std::string> lost_connection() = 0;
  // What query_content would answer now, as the server last told it, without
  // asking: the source that plays the default sink, or an empty name when
  // there is no sink; nothing while that is not known.
  virtual std::optional<std::string> current_content() = 0;
  // Asks the server whether `source` is gone: why (the device went away), or
  // nothing while it is there or the server cannot tell. May wait for the
  // server's answer.
  virtual std::optional<std::string> source_gone(const std::string& source) = 0;
};

}  // namespace tervanholt::sc_bridge
