/*
 * Offers the audio bridge to C callers through one AudioBridge shared by the whole process,
 * recording through PulseMonitorBackend. Start, stop and status forward to it, and whichever is
 * called first creates it. The availability and permission functions give fixed answers without
 * touching it.
 */
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "bridges/screen_capture_audio/audio_bridge.h"
#include "bridges/screen_capture_audio/pulse_monitor_backend.h"

namespace {

using tervanholt::sc_bridge::AudioBridge;

// Created on first use and never destroyed: late server callbacks may still
// reach it while the process exits.
AudioBridge& bridge() {
  static auto* instance = new std::shared_ptr<AudioBridge>(AudioBridge::create(
      std::make_shared<tervanholt::sc_bridge::PulseMonitorBackend>(), tervanholt::base::system_clock()));
  return **instance;
}

}  // namespace

extern "C" {

void sc_audio_bridge_start(sc_audio_bridge_callback callback, void* context) { bridge().start(callback, context); }

bool sc_audio_bridge_stop(void) { return bridge().stop(); }

bool sc_audio_bridge_is_available(void) { return true; }

int32_t sc_audio_bridge_check_permission(void) { return 2; }

bool sc_audio_bridge_request_permission(void) { return true; }

int32_t sc_audio_bridge_status(char* detail, uint32_t detail_size) {
  const auto status = bridge().status();
  if (detail && detail_size > 0) {
    // One byte is kept for the terminator: with a detail_size of 8, at most 7 bytes are copied. A
    // null or zero-sized buffer still gets the state returned.
    const auto n = std::min<std::size_t>(status.detail.size(), detail_size - 1);
    std::memcpy(detail, status.detail.data(), n);
    detail[n] = '\0';
  }
  return status.state;
}
}
