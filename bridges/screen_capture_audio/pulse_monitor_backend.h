#pragma once
// The bridge's capture over the sound server: records the monitor of the
// default sink as 32-bit float, 48 kHz, stereo (the server converts). A
// stream stays on its sink and fails when that goes away; a watch of the
// server's defaults tells which sink's monitor is the default now, so the
// bridge can see when to follow another one.
#include <memory>
#include <mutex>
#include <string>

#include "bridges/screen_capture_audio/capture_backend.h"
#include "bridges/screen_capture_audio/pulse_client.h"
#include "bridges/screen_capture_audio/pulse_server_watch.h"

namespace tervanholt::sc_bridge {

class PulseMonitorBackend : public CaptureBackend {
 public:
  // `server` empty: libpulse's own lookup (PULSE_SERVER, the user's runtime folder).
  explicit PulseMonitorBackend(std::string server = {});

  // Answers before returning, within the server time-outs.
  void query_content(std::function<void(std::expected<std::string, std::string>)> done) override;
  std::expected<std::shared_ptr<CaptureStream>, std::string> create_stream(const std::string& source,
                                                                           BufferOutput output,
                                                                           FailureOutput failed) override;
  std::optional<std::string> lost_connection() override;
  // From the watch of the server's defaults, which the first query starts.
  std::optional<std::string> current_content() override;
  std::optional<std::string> source_gone(const std::string& source) override;

 private:
  // The live connection, opened again when the last one broke.
  std::expected<std::shared_ptr<pulse::Connection>, std::string> connection();
  // Lets the next connection() open a new one in place of `c`, which is still
  // up; false (and nothing changes) once `c` broke, so that the loss stays
  // known to lost_connection().
  bool replace_live(const std::shared_ptr<pulse::Connection>& c);
  // Whether a looked-up default output (its monitor source) should be asked
  // again: a failed look-up, or another output than the watch last saw.
  bool differs_from_watch(const std::expected<std::string, std::string>& content);

  const std::string server_;
  std::mutex mutex_;
  std::shared_ptr<pulse::Connection> connection_;
  // Its own lock: reading it never waits for a connection being opened.
  std::mutex watch_mutex_;
  std::unique_ptr<pulse::ServerWatch> watch_;
};

}  // namespace tervanholt::sc_bridge
