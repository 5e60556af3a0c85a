#ifndef TERVANHOLT_SC_AUDIO_BRIDGE_H
#define TERVANHOLT_SC_AUDIO_BRIDGE_H
/* The screen-capture audio bridge: records what the computer plays (on Linux
 * the default sink's monitor on the sound server) and hands it, as 48 kHz
 * stereo interleaved 32-bit floats, to a plain callback. Callable from any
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
/* 2 when a sound server and a sink are reachable; 0 when not (nothing to record). */
int32_t sc_audio_bridge_check_permission(void);
/* True when check_permission answers 2; there is nothing to ask on Linux. */
bool sc_audio_bridge_request_permission(void);

#ifdef __cplusplus
}
#endif

#endif
