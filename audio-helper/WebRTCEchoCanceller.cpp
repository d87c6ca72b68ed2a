/*
 * Passes far-end and near-end 48 kHz mono streams to an echo-processing instance in 480-sample
 * frames through the wrapper's C functions. Each stream buffers its leftover samples with the time
 * of the first one. ingestSystem records the start time of the last far-end frame it processed.
 * processMicrophone measures each near-end frame's start against that time and sets the updated
 * smoothed delay on the instance before the frame. Until some timed far-end frame has been
 * processed, near-end frames reuse the previous delay, initially 0. One mutex serialises both
 * calls, which share the conversion buffer frame_.
 */
#include "audio-helper/WebRTCEchoCanceller.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "audio-helper/HelperError.h"
#include "audio-helper/apm/WebRtcApm.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {
namespace {

// A block whose time lies further than this from where the pending samples end
// restarts the stream's timeline.
constexpr double kTimelineJumpSeconds = 0.25;
constexpr int32_t kMaxMeasuredDelayMs = 500;

// A time given while nothing is pending starts the timeline. Otherwise the time is ignored unless
// it lies more than kTimelineJumpSeconds from the predicted end; then the unprocessed samples are
// dropped and the timeline restarts there. A block without a time changes nothing.
void alignPendingTimeline(std::vector<float>& pending, std::optional<double>& pendingStartTimeSeconds,
                          std::optional<double> incomingTimeSeconds) {
  if (!incomingTimeSeconds) return;
  if (pending.empty() || !pendingStartTimeSeconds) {
    pendingStartTimeSeconds = incomingTimeSeconds;
    return;
  }
  // Example: 300 samples pending from 1.0 s predict 1.00625 s; a block at 1.25625 continues the
  // timeline, one at 1.30625 restarts it.
  const double expected =
      *pendingStartTimeSeconds + static_cast<double>(pending.size()) / WebRTCEchoCanceller::kSampleRateHz;
  if (std::fabs(*incomingTimeSeconds - expected) > kTimelineJumpSeconds) {
    pending.clear();
    pendingStartTimeSeconds = incomingTimeSeconds;
  }
}

}  // namespace

std::unique_ptr<WebRTCEchoCanceller> WebRTCEchoCanceller::create() { return create(Options{}); }

std::unique_ptr<WebRTCEchoCanceller> WebRTCEchoCanceller::create(Options options) {
  // One channel at kSampleRateHz makes the instance's frame 48000 / 100 = 480 samples, matching
  // kFrameSize.
  QuorvalenWebRtcApm* handle = quorvalen_webrtc_apm_create(kSampleRateHz, 1);
  if (handle == nullptr) return nullptr;
  // Plain new, since make_unique cannot reach the private constructor.
  return std::unique_ptr<WebRTCEchoCanceller>(new WebRTCEchoCanceller(handle, options));
}

WebRTCEchoCanceller::WebRTCEchoCanceller(QuorvalenWebRtcApm* handle, Options options)
    : handle_(handle), options_(options), frame_(kFrameSize) {}

WebRTCEchoCanceller::~WebRTCEchoCanceller() { quorvalen_webrtc_apm_destroy(handle_); }

int16_t WebRTCEchoCanceller::toPcm16(float sample) {
  if (std::isnan(sample)) return 0;
  // Truncation toward zero: 0.5 gives 16383.5, stored as 16383.
  return static_cast<int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

int32_t WebRTCEchoCanceller::nextDelayMs(double captureFrameStartSeconds, double lastRenderFrameStartSeconds,
                                         int32_t smoothedDelayMs) {
  // Limited in double precision before the conversion, so any time difference fits.
  const double rawMs = std::trunc((captureFrameStartSeconds - lastRenderFrameStartSeconds) * 1000.0);
  const auto clamped = static_cast<int32_t>(std::clamp(rawMs, 0.0, static_cast<double>(kMaxMeasuredDelayMs)));
  // A smoothed 0 means no estimate yet, so the measurement is taken unsmoothed; the same happens
  // whenever smoothing truncates to 0.
  if (smoothedDelayMs == 0) return clamped;
  // Example: 250 against 125 gives 37.5 + 106.25 = 143.75, truncated to 143.
  return static_cast<int32_t>(clamped * 0.15 + smoothedDelayMs * 0.85);
}

void WebRTCEchoCanceller::ingestSystem(std::span<const float> samples, std::optional<double> presentationTimeSeconds) {
  if (samples.empty()) return;
  std::lock_guard lock(mutex_);
  alignPendingTimeline(renderPending_, renderPendingStartTimeSeconds_, presentationTimeSeconds);
  renderPending_.insert(renderPending_.end(), samples.begin(), samples.end());
  size_t offset = 0;
  // Frames are read at offset and erased once after the loop rather than one by one.
  while (renderPending_.size() - offset >= kFrameSize) {
    const std::optional<double> frameStart = renderPendingStartTimeSeconds_;
    // Advanced before processing, so a failed frame still moves the timeline past the samples
    // erased below.
    if (renderPendingStartTimeSeconds_) *renderPendingStartTimeSeconds_ += kFrameDurationSeconds;
    for (size_t i = 0; i < kFrameSize; ++i) frame_[i] = toPcm16(renderPending_[offset + i]);
    offset += kFrameSize;
    if (!quorvalen_webrtc_apm_process_reverse(handle_, frame_.data(), static_cast<int32_t>(kFrameSize))) {
      renderPending_.erase(renderPending_.begin(), renderPending_.begin() + static_cast<std::ptrdiff_t>(offset));
      throw HelperError::runtime("Mixed capture failed: WebRTC APM reverse processing error.");
    }
    // Only a processed frame with a known time becomes the far-end reference.
    if (frameStart) lastRenderFrameTimeSeconds_ = frameStart;
  }
  renderPending_.erase(renderPending_.begin(), renderPending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<float> WebRTCEchoCanceller::processMicrophone(std::span<const float> samples,
                                                          std::optional<double> presentationTimeSeconds) {
  if (samples.empty()) return {};
  std::lock_guard lock(mutex_);
  alignPendingTimeline(capturePending_, capturePendingStartTimeSeconds_, presentationTimeSeconds);
  capturePending_.insert(capturePending_.end(), samples.begin(), samples.end());
  std::vector<float> output;
  // Room for every whole frame now pending, the most this call can return.
  output.reserve(capturePending_.size() / kFrameSize * kFrameSize);
  size_t offset = 0;
  // Drops the consumed samples however the loop ends.
  auto consume = [&] {
    capturePending_.erase(capturePending_.begin(), capturePending_.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  while (capturePending_.size() - offset >= kFrameSize) {
    // Without a time on either stream, the previous estimate is reused.
    int32_t delay = smoothedDelayMs_;
    if (capturePendingStartTimeSeconds_) {
      const double frameStart = *capturePendingStartTimeSeconds_;
      *capturePendingStartTimeSeconds_ += kFrameDurationSeconds;
      if (lastRenderFrameTimeSeconds_) {
        smoothedDelayMs_ = nextDelayMs(frameStart, *lastRenderFrameTimeSeconds_, smoothedDelayMs_);
        delay = smoothedDelayMs_;
      }
    }
    for (size_t i = 0; i < kFrameSize; ++i) frame_[i] = toPcm16(capturePending_[offset + i]);
    offset += kFrameSize;
    // On failure, this frame and those before it leave pending; the output built so far is lost
    // with the exception.
    if (!quorvalen_webrtc_apm_set_stream_delay_ms(handle_, delay)) {
      consume();
      throw HelperError::runtime("Mixed capture failed: could not set WebRTC APM stream delay.");
    }
    // With failCaptureAfterFrames = 2, frames 1 and 2 pass and the third throws, counting across
    // calls.
    const bool injectedFailure =
        options_.failCaptureAfterFrames > 0 && captureFrameCount_ >= options_.failCaptureAfterFrames;
    if (injectedFailure ||
        !quorvalen_webrtc_apm_process_capture(handle_, frame_.data(), static_cast<int32_t>(kFrameSize))) {
      consume();
      throw HelperError::runtime("Mixed capture failed: WebRTC APM capture processing error.");
    }
    for (size_t i = 0; i < kFrameSize; ++i) output.push_back(static_cast<float>(frame_[i]) / 32767.0f);
    ++captureFrameCount_;
    // Metrics go out for frames 1 to 10 and every 200th frame after.
    if (captureFrameCount_ < 11 || captureFrameCount_ % 200 == 0) logApmMetrics(delay);
  }
  consume();
  return output;
}

int32_t WebRTCEchoCanceller::smoothedDelayMs() const {
  std::lock_guard lock(mutex_);
  return smoothedDelayMs_;
}

int64_t WebRTCEchoCanceller::captureFrameCount() const {
  std::lock_guard lock(mutex_);
  return captureFrameCount_;
}

void WebRTCEchoCanceller::logApmMetrics(int32_t delayMs) {
  // The wrapper writes only the values it knows, so unknown ones keep these zeros and the has
  // flags decide what is printed.
  int32_t hasDelay = 0, measuredDelay = 0, hasErle = 0, hasResidual = 0;
  double erle = 0, residual = 0;
  if (!quorvalen_webrtc_apm_get_quality_metrics(handle_, &hasDelay, &measuredDelay, &hasErle, &erle, &hasResidual,
                                                &residual)) {
    return;
  }
  char erleText[32] = "n/a", residualText[32] = "n/a";
  if (hasErle) std::snprintf(erleText, sizeof erleText, "%.2f", erle);
  if (hasResidual) std::snprintf(residualText, sizeof residualText, "%.3f", residual);
  const std::string line = "MIXED: APM metrics delay_set_ms=" + std::to_string(delayMs) +
                           " delay_ms=" + (hasDelay ? std::to_string(measuredDelay) : std::string("n/a")) +
                           " erle_db=" + erleText + " residual_echo=" + residualText + "\n";
  platform::concurrency::writeFully(STDERR_FILENO, line);
}

}  // namespace audiohelper
