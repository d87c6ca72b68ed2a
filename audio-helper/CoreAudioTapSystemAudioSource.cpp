/*
 * Captures system audio from a capture backend's output stream and passes it on as mono float
 * blocks. start() opens the stream, records its rate and channel count, starts it, then arms a
 * probe thread. The probe reports an error if no buffer arrives before the deadline. The stream
 * thread runs handleInput, which downmixes each buffer, cancels the probe on the first non-empty
 * one, and forwards the samples with a host time. lifecycle_ serialises start() and stop(); mutex_
 * guards the fields shared by the caller, stream and probe threads.
 */
#include "audio-helper/CoreAudioTapSystemAudioSource.h"

#include <unistd.h>

#include <cstdio>

#include "audio-helper/SampleExtraction.h"
#include "platform/capture/CaptureBuffer.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {
namespace {

// Adds the newline and writes the whole text to standard error.
void logLine(const std::string& text) { platform::concurrency::writeFully(STDERR_FILENO, text + "\n"); }

// The shortest decimal form that reads back as the same double, with at least one
// digit after the point (48000 prints as 48000.0).
std::string formatRate(double value) {
  char text[64];
  // Whole values within ±1e15 print with one decimal, for example 48000 as "48000.0".
  if (value == static_cast<double>(static_cast<long long>(value)) && value > -1e15 && value < 1e15) {
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
  }
  // Raises the precision until the text parses back to the same double, for example "44100.5" at
  // precision 6.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    double back = 0;
    if (std::sscanf(text, "%lf", &back) == 1 && back == value) break;
  }
  std::string out = text;
  // Text with an exponent, or "inf" or "nan" (which contain 'n'), is left as it is.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

CoreAudioTapSystemAudioSource::CoreAudioTapSystemAudioSource(platform::capture::CaptureBackend& backend,
                                                             OnFrame onFrame, OnReady onReady, OnError onError,
                                                             std::chrono::milliseconds permissionProbeDeadline)
    : backend_(backend),
      onFrame_(std::move(onFrame)),
      onReady_(std::move(onReady)),
      onError_(std::move(onError)),
      permissionProbeDeadline_(permissionProbeDeadline) {}

// Stops the stream and joins the probe before the callbacks and mutexes they use are destroyed.
CoreAudioTapSystemAudioSource::~CoreAudioTapSystemAudioSource() { stop(); }

void CoreAudioTapSystemAudioSource::start() {
  std::lock_guard lifecycle(lifecycle_);
  // Both callbacks capture this. A failure with an empty description is reported with a fixed
  // text.
  auto stream = backend_.openSystemOutput({.onBuffer = [this](const auto& b) { handleInput(b); },
                                           .onFailure =
                                               [this](const auto& f) {
                                                 if (!onError_) return;
                                                 onError_(f.description.empty() ? "The audio record stream failed."
                                                                                : f.description);
                                               }});
  // The stream moves into stream_ under the lock, so a raw pointer is kept to start it outside the
  // lock.
  auto* raw = stream.get();
  {
    std::lock_guard lock(mutex_);
    // A rate that is not positive falls back to 48000, and fewer than two channels count as one.
    sampleRate_ = raw->sampleRate() > 0 ? raw->sampleRate() : 48000.0;
    channelCount_ = raw->channels() > 1 ? static_cast<int>(raw->channels()) : 1;
    stream_ = std::move(stream);
  }
  // If start throws, the stream is taken out of stream_ and stopped before rethrowing, so stop()
  // later finds nothing to stop.
  try {
    raw->start();
  } catch (...) {
    std::unique_ptr<platform::capture::CaptureStream> failed;
    {
      std::lock_guard lock(mutex_);
      failed = std::move(stream_);
    }
    failed->stop();
    throw;
  }
  // The probe is armed only after the stream has started.
  schedulePermissionProbe();
  double rate;
  int channels;
  {
    std::lock_guard lock(mutex_);
    rate = sampleRate_;
    channels = channelCount_;
  }
  logLine("CORE_AUDIO_TAP: started sample_rate=" + formatRate(rate) + " channels=" + std::to_string(channels));
}

void CoreAudioTapSystemAudioSource::stop() {
  std::lock_guard lifecycle(lifecycle_);
  // The probe and stream are moved out under mutex_ but joined and stopped outside it, because the
  // probe thread locks mutex_ itself.
  std::jthread probe;
  std::unique_ptr<platform::capture::CaptureStream> stream;
  {
    std::lock_guard lock(mutex_);
    probe = std::move(permissionProbe_);
    stream = std::move(stream_);
  }
  if (probe.joinable()) {
    // Requesting the stop ends the probe's wait early, so join() does not wait out the deadline.
    probe.request_stop();
    probeCancelled_.notify_all();
    probe.join();
  }
  // Stopped after the probe has joined.
  if (stream) stream->stop();
}

double CoreAudioTapSystemAudioSource::sampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}

int CoreAudioTapSystemAudioSource::channelCount() const {
  std::lock_guard lock(mutex_);
  return channelCount_;
}

void CoreAudioTapSystemAudioSource::schedulePermissionProbe() {
  // The lock is held while the thread is created and assigned, so the thread's first wait starts
  // only after permissionProbe_ is set.
  std::lock_guard lock(mutex_);
  permissionProbe_ = std::jthread([this](std::stop_token stop) {
    {
      std::unique_lock wait(mutex_);
      // Returns the predicate's value: true once the first buffer has arrived, false on timeout or
      // stop request.
      const bool cancelled =
          probeCancelled_.wait_for(wait, stop, permissionProbeDeadline_, [this] { return didReceiveFirstBuffer_; });
      if (cancelled || stop.stop_requested() || didReceiveFirstBuffer_) return;
    }
    // Runs without mutex_, so the callback may call sampleRate() or channelCount().
    if (onError_)
      onError_("AudioHardwareCreateProcessTap produced no audio buffers; system audio permission may be denied.");
  });
}

void CoreAudioTapSystemAudioSource::handleInput(const platform::capture::CaptureBuffer& buffer) {
  uint32_t channels;
  double rate;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Copies the format under the lock so that extraction runs without holding it.
    channels = static_cast<uint32_t>(channelCount_);
    rate = sampleRate_;
  }
  auto mono = extractMonoSamples(buffer, channels);
  // Buffers that yield no samples are dropped and do not count as the first buffer.
  if (!mono || mono->samples.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // Set once under the lock, so onReady runs for only one buffer.
    if (!didReceiveFirstBuffer_) {
      didReceiveFirstBuffer_ = true;
      first = true;
    }
  }
  if (first) {
    // Wakes the probe, whose predicate now holds, so it returns without reporting.
    probeCancelled_.notify_all();
    if (onReady_) onReady_();
    logLine("CORE_AUDIO_TAP: First system sample buffer received");
  }
  // Falls back to the monotonic clock when the buffer carries no host time.
  const uint64_t hostTime =
      buffer.hostTimeNanoseconds ? *buffer.hostTimeNanoseconds : platform::capture::monotonicNanoseconds();
  if (onFrame_) onFrame_(mono->samples, rate, hostTime);
}

}  // namespace audiohelper
