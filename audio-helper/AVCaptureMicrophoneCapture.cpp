/*
 * Captures one microphone stream and feeds it, resampled to 16 kHz mono, into the chunk
 * accumulator, with a start-up handshake. The constructor opens the stream with two callbacks,
 * onBuffer and onFailure, which run on the stream's thread. start() resets the handshake state,
 * starts the stream, then waits on startupChanged_ until a callback, stop() or the timeout stores
 * startupOutcome_ through resolveStartupLocked. mutex_ guards all this state, which the caller's
 * thread, the stream's thread and failureStopper_ share. After start-up a stream failure becomes
 * an error event and a stop() on a separate thread; once stopped_ is set, later buffers and
 * failures are dropped.
 */
#include "audio-helper/AVCaptureMicrophoneCapture.h"

#include "audio-helper/HelperError.h"
#include "audio-helper/SampleExtraction.h"
#include "audio-helper/internal/MicrophoneStream.h"
#include "platform/capture/CaptureError.h"

namespace audiohelper {

using platform::capture::CaptureError;

// The callbacks capture this; stream_ is the last member, so it is destroyed first, and the
// destructor body stops it before that.
AVCaptureMicrophoneCapture::AVCaptureMicrophoneCapture(ChunkAccumulator& chunker, JsonEmitter& emitter,
                                                       std::optional<std::string> microphoneDeviceId, Logger logger,
                                                       platform::capture::CaptureBackend& backend,
                                                       std::chrono::milliseconds startupTimeout)
    : chunker_(chunker),
      emitter_(emitter),
      logger_(std::move(logger)),
      microphoneDeviceId_(std::move(microphoneDeviceId)),
      startupTimeout_(startupTimeout) {
  // Opened in the body, after every other member is initialised, because the callbacks reach those
  // members through this.
  stream_ = internal::openMicrophoneStream(
      backend, microphoneDeviceId_,
      {.onBuffer = [this](const auto& b) { onBuffer(b); }, .onFailure = [this](const auto& m) { onFailure(m); }});
}

AVCaptureMicrophoneCapture::~AVCaptureMicrophoneCapture() {
  // The stopper is moved out under the lock and joined outside it: it runs stop(), which takes
  // mutex_, so joining while holding the lock would deadlock.
  std::jthread stopper;
  {
    // Once stopped_ is set no failure starts another stopper.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopper = std::move(failureStopper_);
  }
  if (stopper.joinable()) stopper.join();
  stream_->stop();
}

// Every call starts a fresh handshake: the counters, confirmation, outcome and session time are
// cleared first.
void AVCaptureMicrophoneCapture::start() {
  {
    std::lock_guard lock(mutex_);
    chunkCount_ = 0;
    startupConfirmed_ = false;
    startupOutcome_.reset();
    // Set before the stream starts, so a buffer or failure that arrives during stream_->start() is
    // already recorded as this start's outcome.
    startupWaiting_ = true;
    sessionStart_.reset();
    // A stop() that came before start() fails it at once, with the same text as a stop during the
    // wait.
    if (stopped_) {
      startupWaiting_ = false;
      throw HelperError::runtime("Microphone capture stopped before startup completed.");
    }
  }
  try {
    stream_->start();
  } catch (const CaptureError&) {
    std::lock_guard lock(mutex_);
    startupWaiting_ = false;
    throw HelperError::runtime("Microphone capture session failed to start.");
  }
  // A stream that is not running and has reported nothing counts as a failed start; one that
  // already confirmed or failed falls through to the outcome below.
  std::unique_lock lock(mutex_);
  if (!stream_->isRunning() && !startupConfirmed_ && !startupOutcome_) {
    startupWaiting_ = false;
    throw HelperError::runtime("Microphone capture session failed to start.");
  }
  // Taken only here, so a buffer that arrives during stream_->start() logs its elapsed time as -1.
  sessionStart_ = std::chrono::steady_clock::now();
  logger_("MIC: AVCAPTURE session started");
  // The wait begins now; a buffer that came already has resolved it.
  const bool resolved = startupChanged_.wait_for(lock, startupTimeout_, [this] { return startupOutcome_.has_value(); });
  // On timeout no outcome is stored yet and startupWaiting_ is still true, so the call below
  // stores the failure text.
  if (!resolved) {
    logger_("MIC: AVCAPTURE no microphone buffers received within 1500ms running=" +
            std::string(stream_->isRunning() ? "true" : "false") +
            " elapsed_ms=" + std::to_string(millisecondsSinceSessionStartLocked()));
    resolveStartupLocked("Microphone capture produced no audio buffers during startup.");
  }
  // Cleared so that outcomes after this start returns are not stored; confirmation by a later
  // buffer still sets startupConfirmed_.
  startupWaiting_ = false;
  // The outer optional is known to be set here; an empty inner value means success, a text means
  // failure.
  const auto outcome = *startupOutcome_;
  if (outcome) throw HelperError::runtime(*outcome);
}

void AVCaptureMicrophoneCapture::stop() {
  // Not idempotent by early return: each call logs a line, and later calls find stopped_ already
  // set and a resolved or absent wait.
  std::unique_lock lock(mutex_);
  logger_("MIC: Stop requested running=" + std::string(stream_->isRunning() ? "true" : "false") +
          " buffers=" + std::to_string(chunkCount_));
  // Fails a start() that is waiting; with no waiting start the call changes nothing.
  if (!startupConfirmed_) resolveStartupLocked("Microphone capture stopped before startup completed.");
  stopped_ = true;
  // Unlocked before the stream stops, so a callback that is taking mutex_ can finish; it then sees
  // stopped_ and returns.
  lock.unlock();
  stream_->stop();
}

void AVCaptureMicrophoneCapture::onBuffer(const platform::capture::CaptureBuffer& buffer) {
  auto mono = extractMonoSamples(buffer);
  // A buffer in a format extractMonoSamples rejects (the tests use int24) neither confirms
  // start-up nor counts.
  if (!mono) return;
  // One resampler across buffers: each buffer resampled on its own would lose the
  // fractional remainder at every edge (about 0.4% of the samples at 44.1 kHz).
  auto samples = resampler_.process(mono->samples, mono->sampleRate);
  // Example: 480 samples at 48 kHz give about 160 at 16 kHz; an input too short to yield a sample
  // is dropped here and confirms nothing.
  if (samples.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // Checked after resampling, under the lock, so nothing reaches the accumulator once stop() has
    // set stopped_.
    if (stopped_) return;
    if (!startupConfirmed_) {
      logger_("MIC: AVCAPTURE first buffer arrived after " + std::to_string(millisecondsSinceSessionStartLocked()) +
              "ms");
      resolveStartupLocked(std::nullopt);
    }
    // Counts buffers, not chunks: 100 buffers of 10 ms give "buffers=100" in stop()'s log line.
    ++chunkCount_;
  }
  // Appended outside the lock; the buffer's presentation time sets the chunk's start time.
  chunker_.append(AudioSource::microphone, samples, sampleBufferPresentationTimeSeconds(buffer));
}

void AVCaptureMicrophoneCapture::onFailure(const platform::capture::CaptureFailure& failure) {
  std::lock_guard lock(mutex_);
  // Failures after stop() are neither logged nor reported.
  if (stopped_) return;
  logger_(internal::streamFailureLogLine(failure));
  const bool ended = failure.kind == platform::capture::CaptureFailure::Kind::ended;
  // Before start-up a failure only ends the handshake; start() throws it and nothing is emitted,
  // so the caller reports it.
  if (!startupConfirmed_) {
    resolveStartupLocked(ended ? std::string("Microphone capture session stopped before the first buffer arrived.")
                         : failure.description.empty() ? std::string("Microphone capture session failed.")
                                                       : failure.description);
    return;
  }
  // An end after start-up is reported too: ignoring it would leave the front end waiting
  // for audio that never comes.
  const std::string message = ended                         ? "Microphone capture session stopped unexpectedly."
                              : failure.description.empty() ? "Microphone capture session failed."
                                                            : failure.description;
  emitter_.error(message);
  // The stream's own thread cannot stop the stream; stop from a thread of our own.
  if (!failureStopper_.joinable()) failureStopper_ = std::jthread([this] { stop(); });
}

void AVCaptureMicrophoneCapture::resolveStartupLocked(std::optional<std::string> failure) {
  // Success is recorded even with no start waiting, so only the first buffer logs its arrival.
  if (!failure) startupConfirmed_ = true;
  // Only the first outcome of a waiting start is stored; a later failure, a timeout after a
  // buffer, or a second stop() leaves it unchanged.
  if (!startupWaiting_ || startupOutcome_) return;
  startupOutcome_ = std::move(failure);
  startupChanged_.notify_all();
}

long long AVCaptureMicrophoneCapture::millisecondsSinceSessionStartLocked() const {
  // -1 marks that the session has not started in this start() call.
  if (!sessionStart_) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *sessionStart_)
      .count();
}

}  // namespace audiohelper
