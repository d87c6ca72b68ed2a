#pragma once
/* The echo-processing handle: one configured echo-cancelling instance (echo canceller
 * and high-pass filter, nothing else) fed 10 ms frames of 16-bit samples, interleaved
 * when there is more than one channel.
 *
 *   QuorvalenWebRtcApm* apm = quorvalen_webrtc_apm_create(48000, 1);   // null: unusable
 *   quorvalen_webrtc_apm_process_reverse(apm, far, 480);               // loudspeaker frame
 *   quorvalen_webrtc_apm_set_stream_delay_ms(apm, 40);                 // before every capture frame
 *   quorvalen_webrtc_apm_process_capture(apm, near, 480);              // cleaned in place
 *   quorvalen_webrtc_apm_destroy(apm);
 *
 * Every function tolerates a null handle and reports success as a boolean; none
 * prints. One handle is used by one thread at a time. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvalenWebRtcApm QuorvalenWebRtcApm;

/* Null when either argument is below 1 or the instance cannot be created or
 * initialised for that format. */
QuorvalenWebRtcApm* quorvalen_webrtc_apm_create(int32_t sample_rate_hz, int32_t channels);
void quorvalen_webrtc_apm_destroy(QuorvalenWebRtcApm* apm);

/* `count` must be the frame's sample count: sample_rate_hz / 100 * channels. */
bool quorvalen_webrtc_apm_process_reverse(QuorvalenWebRtcApm* apm, int16_t* samples, int32_t count);
bool quorvalen_webrtc_apm_process_capture(QuorvalenWebRtcApm* apm, int16_t* samples, int32_t count);

/* The delay between a frame's playback and its capture, for the next capture frame;
 * clamped to 0...5000 ms (the library itself caps it at 500 ms). */
bool quorvalen_webrtc_apm_set_stream_delay_ms(QuorvalenWebRtcApm* apm, int32_t delay_ms);

/* Each output may be null; a value output is written only when its statistic is
 * available, and its has-flag says which. Residual echo likelihood is not available
 * from this version of the library. */
bool quorvalen_webrtc_apm_get_quality_metrics(QuorvalenWebRtcApm* apm, int32_t* has_delay, int32_t* delay_ms,
                                              int32_t* has_erle, double* erle_db, int32_t* has_residual_echo,
                                              double* residual_echo_likelihood);

#ifdef __cplusplus
}

namespace audiohelper::apm {
// The clamp quorvalen_webrtc_apm_set_stream_delay_ms applies before the library's own.
int32_t clampStreamDelayMs(int32_t delayMs);
}  // namespace audiohelper::apm
#endif
