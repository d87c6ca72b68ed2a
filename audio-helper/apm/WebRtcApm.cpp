#include "audio-helper/apm/WebRtcApm.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstring>
#include <memory>

struct QuorvalenWebRtcApm {
  std::unique_ptr<webrtc::AudioProcessing> processing;
  webrtc::StreamConfig stream;
  int32_t samplesPerFrame = 0;
  // The library's 16-bit interface works on frames; kept here so that processing
  // allocates nothing per call.
  webrtc::AudioFrame frame;
};

namespace audiohelper::apm {

int32_t clampStreamDelayMs(int32_t delayMs) { return std::clamp<int32_t>(delayMs, 0, 5000); }

}  // namespace audiohelper::apm

namespace {

constexpr int kNoLevelYet = -100;  // the library's metric value before it has data

bool frameAccepted(const QuorvalenWebRtcApm* apm, const int16_t* samples, int32_t count) {
  return apm != nullptr && samples != nullptr && count >= 1 && count == apm->samplesPerFrame;
}

void loadFrame(QuorvalenWebRtcApm* apm, const int16_t* samples, int32_t count) {
  webrtc::AudioFrame& frame = apm->frame;
  frame.sample_rate_hz_ = apm->stream.sample_rate_hz();
  frame.num_channels_ = apm->stream.num_channels();
  frame.samples_per_channel_ = apm->stream.num_frames();
  std::memcpy(frame.data_, samples, static_cast<size_t>(count) * sizeof(int16_t));
}

}  // namespace

extern "C" {

QuorvalenWebRtcApm* quorvalen_webrtc_apm_create(int32_t sample_rate_hz, int32_t channels) {
  if (sample_rate_hz < 1 || channels < 1) return nullptr;
  const int32_t framesPer10Ms = sample_rate_hz / 100;
  if (static_cast<int64_t>(framesPer10Ms) * channels > static_cast<int64_t>(webrtc::AudioFrame::kMaxDataSizeSamples) ||
      framesPer10Ms < 1) {
    return nullptr;
  }
  auto apm = std::make_unique<QuorvalenWebRtcApm>();
  webrtc::Config config;
  // The canceller estimates the echo path's delay itself, as the newer canceller of
  // the library does: the delay the caller measures from stream time stamps misses
  // the playback and capture latencies, which on this platform are not reported.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  apm->processing.reset(webrtc::AudioProcessing::Create(config));
  if (!apm->processing) return nullptr;
  apm->stream = webrtc::StreamConfig(sample_rate_hz, channels, false);
  apm->samplesPerFrame = framesPer10Ms * channels;

  webrtc::AudioProcessing& processing = *apm->processing;
  webrtc::ProcessingConfig streams = {{apm->stream, apm->stream, apm->stream, apm->stream}};
  // An instance that cannot take this format is unusable: fail here, not at every frame.
  if (processing.Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
  webrtc::EchoCancellation* aec = processing.echo_cancellation();
  if (processing.high_pass_filter()->Enable(true) != 0 || aec->enable_drift_compensation(false) != 0 ||
      aec->enable_metrics(true) != 0 || aec->enable_delay_logging(true) != 0 || aec->Enable(true) != 0) {
    return nullptr;
  }
  // Everything else stays off (the library's defaults).
  processing.noise_suppression()->Enable(false);
  processing.gain_control()->Enable(false);
  processing.level_estimator()->Enable(false);
  processing.voice_detection()->Enable(false);
  processing.echo_control_mobile()->Enable(false);
  return apm.release();
}

void quorvalen_webrtc_apm_destroy(QuorvalenWebRtcApm* apm) { delete apm; }

bool quorvalen_webrtc_apm_process_reverse(QuorvalenWebRtcApm* apm, int16_t* samples, int32_t count) {
  if (!frameAccepted(apm, samples, count)) return false;
  loadFrame(apm, samples, count);
  if (apm->processing->ProcessReverseStream(&apm->frame) != webrtc::AudioProcessing::kNoError) return false;
  std::memcpy(samples, apm->frame.data_, static_cast<size_t>(count) * sizeof(int16_t));
  return true;
}

bool quorvalen_webrtc_apm_process_capture(QuorvalenWebRtcApm* apm, int16_t* samples, int32_t count) {
  if (!frameAccepted(apm, samples, count)) return false;
  loadFrame(apm, samples, count);
  if (apm->processing->ProcessStream(&apm->frame) != webrtc::AudioProcessing::kNoError) return false;
  std::memcpy(samples, apm->frame.data_, static_cast<size_t>(count) * sizeof(int16_t));
  return true;
}

bool quorvalen_webrtc_apm_set_stream_delay_ms(QuorvalenWebRtcApm* apm, int32_t delay_ms) {
  if (apm == nullptr) return false;
  const int result = apm->processing->set_stream_delay_ms(audiohelper::apm::clampStreamDelayMs(delay_ms));
  // Above 500 ms the library takes 500 and warns; the delay is set all the same.
  return result == webrtc::AudioProcessing::kNoError || result == webrtc::AudioProcessing::kBadStreamParameterWarning;
}

bool quorvalen_webrtc_apm_get_quality_metrics(QuorvalenWebRtcApm* apm, int32_t* has_delay, int32_t* delay_ms,
                                              int32_t* has_erle, double* erle_db, int32_t* has_residual_echo,
                                              double* residual_echo_likelihood) {
  if (apm == nullptr) return false;
  webrtc::EchoCancellation* aec = apm->processing->echo_cancellation();

  int median = -1, deviation = -1;
  float poorFraction = 0;
  const bool delayKnown = aec->GetDelayMetrics(&median, &deviation, &poorFraction) == 0 && median >= 0;
  if (has_delay) *has_delay = delayKnown ? 1 : 0;
  if (delayKnown && delay_ms) *delay_ms = median;

  webrtc::EchoCancellation::Metrics metrics{};
  const bool erleKnown = aec->GetMetrics(&metrics) == 0 && metrics.echo_return_loss_enhancement.average != kNoLevelYet;
  if (has_erle) *has_erle = erleKnown ? 1 : 0;
  if (erleKnown && erle_db) *erle_db = metrics.echo_return_loss_enhancement.average;

  if (has_residual_echo) *has_residual_echo = 0;
  (void)residual_echo_likelihood;
  return true;
}

}  // extern "C"
