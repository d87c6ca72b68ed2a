/*
 * Wraps one microphone capture stream for the mixed capture. The constructor opens the stream with
 * callbacks bound to this object, and start() turns a capture-layer error or a stream that is not
 * running into one HelperError. Each buffer is reduced to mono samples and passed on with its rate
 * and a monotonic time; the first usable buffer also fires onReady once. Failures are logged to
 * standard error and then reported through onError.
 */
#include "audio-helper/MacOS14MicrophoneCaptureSource.h"

#include <unistd.h>

#include "audio-helper/HelperError.h"
#include "audio-helper/SampleExtraction.h"
#include "audio-helper/internal/MicrophoneStream.h"
#include "platform/capture/CaptureError.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {

MacOS14MicrophoneCaptureSource::MacOS14MicrophoneCaptureSource(platform::capture::CaptureBackend& backend,
                                                               OnFrame onFrame, OnReady onReady, OnError onError,
                                                               const std::optional<std::string>& microphoneDeviceId)
    : onFrame_(std::move(onFrame)), onReady_(std::move(onReady)), onError_(std::move(onError)) {
  // Both callbacks hold this, so the stream must stop before the members go; the destructor stops
  // it first.
  stream_ = internal::openMicrophoneStream(backend, microphoneDeviceId,
                                           {.onBuffer = [this](const auto& b) { handleBuffer(b); },
                                            .onFailure = [this](const auto& f) { handleFailure(f); }});
}

MacOS14MicrophoneCaptureSource::~MacOS14MicrophoneCaptureSource() { stream_->stop(); }

void MacOS14MicrophoneCaptureSource::start() {
  try {
    stream_->start();
  } catch (const platform::capture::CaptureError&) {
    throw HelperError::runtime("Microphone capture session failed to start.");
  }
  // start() can return without throwing while the stream is still not running; that case gets the
  // same text as a thrown error.
  if (!stream_->isRunning()) throw HelperError::runtime("Microphone capture session failed to start.");
}

void MacOS14MicrophoneCaptureSource::stop() { stream_->stop(); }

void MacOS14MicrophoneCaptureSource::handleFailure(const platform::capture::CaptureFailure& failure) {
  platform::concurrency::writeFully(STDERR_FILENO, internal::streamFailureLogLine(failure) + "\n");
  if (!onError_) return;
  // An ended stream gets a fixed text; a failed one passes its own description on, or a general
  // text when the description is empty.
  if (failure.kind == platform::capture::CaptureFailure::Kind::ended) {
    onError_("Microphone capture session stopped unexpectedly.");
  } else {
    onError_(failure.description.empty() ? "Microphone capture session failed." : failure.description);
  }
}

void MacOS14MicrophoneCaptureSource::handleBuffer(const platform::capture::CaptureBuffer& buffer) {
  auto mono = extractMonoSamples(buffer);
  // Buffers in an unsupported encoding or shorter than one frame are dropped, and they do not
  // count as the first buffer.
  if (!mono || mono->samples.empty()) return;
  if (!didReceiveFirstBuffer_) {
    didReceiveFirstBuffer_ = true;
    if (onReady_) onReady_();
  }
  // The time of the buffer's first frame, on the same clock as the system audio's.
  const uint64_t time =
      buffer.hostTimeNanoseconds ? *buffer.hostTimeNanoseconds : platform::capture::monotonicNanoseconds();
  if (onFrame_) onFrame_(mono->samples, mono->sampleRate, time);
}

}  // namespace audiohelper
