#ifndef TERVANHOLT_SC_AUDIO_BRIDGE_H
#define TERVANHOLT_SC_AUDIO_BRIDGE_H
/* The screen-capture audio bridge: records what the computer plays (on Linux
 * the default sink's monitor on the sound server) and hands it, as 48 kHz
 * stereo interleaved 32-bit floats, to a plain callback. A session records the
 * output that was the default when it started; its status tells when that
 * output went away or another one became the default. Callable from any
 * thread; one process-wide bridge is created on first use. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives `count` floats (two per frame) on the bridge's delivery thread. */
typedef void (*sc_audio_bridge_callback)(const float* samples, uint32_t count, void* context);

/* Starts capturing asynchronously; a session already active is stopped first. */
void sc_audio_bridge_start(sc_audio_bridge_callback callback, void* context);
/* Stops. After it returns the callback is neither running nor called again.
 * True when the stop was confirmed (or nothing ran); false when a wait timed out. */
bool sc_audio_bridge_stop(void);
/* Always true. */
bool sc_audio_bridge_is_available(void);
/* Always 2 (granted): Linux has no gate on recording what is played. */
int32_t sc_audio_bridge_check_permission(void);
/* Always true, as check_permission grants; there is nothing to ask. */
bool sc_audio_bridge_request_permission(void);

/* What the current session (the last start not yet stopped) is doing. */
enum {
  SC_AUDIO_BRIDGE_IDLE = 0,      /* no session */
  SC_AUDIO_BRIDGE_STARTING = 1,  /* started; the stream does not run yet */
  SC_AUDIO_BRIDGE_RUNNING = 2,   /* the stream runs */
  /* The sound server could not be reached: nothing is delivered in this session. */
  SC_AUDIO_BRIDGE_NO_SERVER = 3,
  /* The connection to the sound server broke after the stream ran: nothing
   * more is delivered in this session. */
  SC_AUDIO_BRIDGE_SERVER_LOST = 4,
  /* The session failed otherwise (no default output to record, the stream
   * could not be built or started): nothing is delivered in this session. */
  SC_AUDIO_BRIDGE_FAILED = 5,
  /* The output device the session recorded went away after the stream ran
   * (or the server is about to go): nothing more is delivered in this session. */
  SC_AUDIO_BRIDGE_OUTPUT_LOST = 6,
  /* The stream runs, but the server's default output is now another device;
   * the detail names the source that records it. Start again to follow it. */
  SC_AUDIO_BRIDGE_OUTPUT_CHANGED = 7,
};
/* The current session's state (one of the values above). For the failed
 * states the reason is copied into `detail` (cut to fit, always
 * NUL-terminated) when `detail` is not null and `detail_size` is not 0. */
int32_t sc_audio_bridge_status(char* detail, uint32_t detail_size);

#ifdef __cplusplus
}
#endif

#endif
