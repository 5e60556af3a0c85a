/*
 * Forwards samples and outage changes to two replaceable sinks under one mutex. Because a sink
 * runs with that mutex held, replacing it waits for a running call to end, and a sink must not
 * call back into its own cell.
 */
#include "audio/capture_sink.h"

namespace tervanholt::audio {

void CaptureSinkCell::set_sink(SampleSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void CaptureSinkCell::set_outage(OutageSink outage) {
  std::lock_guard lock(mutex_);
  outage_ = std::move(outage);
}

void CaptureSinkCell::report_outage(bool lost) {
  std::lock_guard lock(mutex_);
  report_outage_locked(lost);
}

void CaptureSinkCell::deliver(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  report_outage_locked(false);
  if (sink_) sink_(samples);
}

void CaptureSinkCell::pass(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (sink_) sink_(samples);
}

void CaptureSinkCell::report_outage_locked(bool lost) {
  if (lost_ == lost) return;
  lost_ = lost;
  if (outage_) outage_(lost);
}

}  // namespace tervanholt::audio
