#pragma once
// Where a running capture delivers: the engine's sample and outage sinks,
// shared by the capture and the callbacks of its sessions, which may outlive
// a session by a moment.
#include <mutex>
#include <span>

#include "audio/recorder.h"

namespace tervanholt::audio {

class CaptureSinkCell {
 public:
  void set_sink(SampleSink sink);
  void set_outage(OutageSink outage);

  // Tells the outage sink that the capture lost its source (true) or records
  // again (false); only a change is told.
  void report_outage(bool lost);
  // Passes samples on; the first after an outage ends it, before they arrive.
  void deliver(std::span<const float> samples);
  // Passes samples on as they are (the outage is ended elsewhere).
  void pass(std::span<const float> samples);

 private:
  void report_outage_locked(bool lost);

  std::mutex mutex_;
  SampleSink sink_;
  OutageSink outage_;
  bool lost_ = false;  // what the outage sink heard last
};

}  // namespace tervanholt::audio
