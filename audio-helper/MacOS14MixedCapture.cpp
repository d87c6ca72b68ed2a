/*
 * Runs the mixed capture: it builds the echo canceller and both sources, whose callbacks feed the
 * system and microphone pipelines. start() starts the sources in parallel, then blocks until each
 * has reported a first buffer. The fields under stateMutex_ decide the single failure that counts.
 * Before start-up completes, that failure is handed to the waiting start() and thrown; after it,
 * the failure is written once as an error event. Each failure stops the capture on a separate
 * jthread, which the destructor joins.
 */
#include "audio-helper/MacOS14MixedCapture.h"

#include <unistd.h>

#include <exception>

#include "audio-helper/HelperError.h"
#include "audio-helper/Resampler.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {
namespace {

void logLine(const std::string& text) { platform::concurrency::writeFully(STDERR_FILENO, text + "\n"); }

constexpr const char* kDeadlineText = "Mixed capture did not receive microphone and system audio during startup.";

}  // namespace

MacOS14MixedCapture::MacOS14MixedCapture(ChunkAccumulator& chunker, JsonEmitter& emitter,
                                         const std::optional<std::string>& microphoneDeviceId,
                                         platform::capture::CaptureBackend& backend, Options options)
    : chunker_(chunker), emitter_(emitter), options_(options) {
  aec_ = WebRTCEchoCanceller::create(options_.canceller);
  // create gives a null pointer when initialisation fails, which becomes this error.
  if (!aec_) throw HelperError::runtime("Mixed capture failed: WebRTC APM initialization failed.");
  logLine("MIXED: Using Core Audio tap system audio source");
  systemSource_ = std::make_unique<CoreAudioTapSystemAudioSource>(
      backend, [this](std::span<const float> s, double rate, uint64_t ns) { systemPipeline(s, rate, ns); },
      [this] { handleSourceReady(AudioSource::system); }, [this](const std::string& message) { failAndStop(message); },
      options_.systemProbeDeadline);
  microphoneSource_ = std::make_unique<MacOS14MicrophoneCaptureSource>(
      backend, [this](std::span<const float> s, double rate, uint64_t ns) { microphonePipeline(s, rate, ns); },
      [this] { handleSourceReady(AudioSource::microphone); },
      [this](const std::string& message) { failAndStop(message); }, microphoneDeviceId);
  logLine("MIXED: WebRTC APM echo cancellation enabled");
}

MacOS14MixedCapture::~MacOS14MixedCapture() {
  // After stop() no failure starts a stop task; one already running is awaited before
  // the sources go away.
  stop();
  // The task is moved out under the lock but joined outside it, because the task's own stop()
  // takes stateMutex_ and joining under the lock would deadlock.
  std::jthread task;
  {
    std::lock_guard lock(stateMutex_);
    task = std::move(stopTask_);
  }
  if (task.joinable()) task.join();
}

void MacOS14MixedCapture::start() {
  if (!systemSource_ || !microphoneSource_) throw HelperError::runtime("Mixed capture was not initialized correctly.");
  std::exception_ptr systemFailure, microphoneFailure;
  {
    // The system source starts on its own thread while the microphone starts here; the jthread
    // joins at the closing brace, so both failure slots are final before they are read.
    std::jthread systemStart([&] {
      try {
        systemSource_->start();
      } catch (...) {
        systemFailure = std::current_exception();
      }
    });
    try {
      microphoneSource_->start();
    } catch (...) {
      microphoneFailure = std::current_exception();
    }
  }
  if (systemFailure || microphoneFailure) {
    stop();
    // When both sources fail, the system error is the one thrown; stop() also stops whichever
    // source did start.
    std::rethrow_exception(systemFailure ? systemFailure : microphoneFailure);
  }
  waitForBothSources();
}

void MacOS14MixedCapture::waitForBothSources() {
  std::unique_lock lock(stateMutex_);
  const bool resolved = stateChanged_.wait_for(
      lock, options_.startupDeadline, [this] { return startupCompleted_ || startupFailureMessage_.has_value(); });
  // A failure recorded before the deadline wins over completion and is thrown with its own text.
  if (startupFailureMessage_) throw HelperError::runtime(*startupFailureMessage_);
  if (startupCompleted_) return;
  // The deadline passed: the failure steps, on this thread.
  (void)resolved;
  bool emitError = false;
  // The timed-out deadline is recorded as a failure, so a source's later report finds
  // failureReported_ set and emits nothing. The stop runs on its own thread, as a source failure's
  // does, and the deadline text is thrown either way.
  if (recordFailureLocked(kDeadlineText, emitError)) {
    stopTask_ = std::jthread([this] { stop(); });
  }
  throw HelperError::runtime(kDeadlineText);
}

void MacOS14MixedCapture::stop() {
  {
    std::lock_guard lock(stateMutex_);
    // The flag is checked and set under the lock, so only the first caller stops the sources.
    if (stopRequested_) return;
    stopRequested_ = true;
    stateChanged_.notify_all();
  }
  // The microphone is stopped before the system source.
  if (microphoneSource_) microphoneSource_->stop();
  if (systemSource_) systemSource_->stop();
}

void MacOS14MixedCapture::handleSourceReady(AudioSource source) {
  bool changed = false;
  {
    std::lock_guard lock(stateMutex_);
    // Ready reports that arrive after a stop are ignored.
    if (stopRequested_) return;
    bool& flag = source == AudioSource::system ? didReceiveFirstSystemFrame_ : didReceiveFirstMicrophoneFrame_;
    // A repeated report from the same source changes nothing and is not logged again.
    if (!flag) {
      flag = true;
      changed = true;
    }
    // Start-up completes exactly once, when both flags are set; this wakes waitForBothSources.
    if (didReceiveFirstSystemFrame_ && didReceiveFirstMicrophoneFrame_ && !startupCompleted_) {
      startupCompleted_ = true;
      stateChanged_.notify_all();
    }
  }
  if (changed) logLine("MIXED: First " + std::string(rawValue(source)) + " sample buffer received");
}

bool MacOS14MixedCapture::recordFailureLocked(const std::string& message, bool& emitError) {
  // Only the first failure counts, and none after a stop has been requested.
  if (stopRequested_ || failureReported_) return false;
  failureReported_ = true;
  // After start-up the caller emits an error event; before it, the message goes to the waiting
  // start(), which throws it, and no event is written.
  if (startupCompleted_) {
    emitError = true;
  } else {
    startupFailureMessage_ = message;
    stateChanged_.notify_all();
  }
  return true;
}

void MacOS14MixedCapture::failAndStop(const std::string& message) {
  bool emitError = false;
  {
    std::lock_guard lock(stateMutex_);
    if (!recordFailureLocked(message, emitError)) return;
    // Never stop from the reporting thread (a source's own thread cannot stop it).
    stopTask_ = std::jthread([this] { stop(); });
  }
  // The event is written outside the lock.
  if (emitError) emitter_.error(message);
}

void MacOS14MixedCapture::systemPipeline(std::span<const float> samples, double sampleRate,
                                         uint64_t hostTimeNanoseconds) {
  if (samples.empty()) return;
  // Both pipelines stamp blocks on the shared clock, which is anchored at the first timestamp from
  // either source.
  const double t = clock_.relativeSeconds(hostTimeNanoseconds);
  // System audio is resampled twice: a 48 kHz copy serves as the canceller's reference, and a 16
  // kHz copy goes to the leak guard and the chunker. A canceller error drops the block and stops
  // the capture.
  const auto apm = systemApmResampler_.process(samples, sampleRate);
  try {
    aec_->ingestSystem(apm, t);
  } catch (const std::exception& error) {
    failAndStop("Mixed capture failed while processing system audio: " + errorText(error));
    return;
  }
  const auto chunk = systemChunkResampler_.process(samples, sampleRate);
  // The guard takes this 16 kHz system audio as the reference that suppressEcho uses on the
  // microphone.
  echoGuard_.ingestSystem(chunk);
  chunker_.append(AudioSource::system, chunk, t);
}

void MacOS14MixedCapture::microphonePipeline(std::span<const float> samples, double sampleRate,
                                             uint64_t hostTimeNanoseconds) {
  if (samples.empty()) return;
  const double t = clock_.relativeSeconds(hostTimeNanoseconds);
  const auto apm = microphoneApmResampler_.process(samples, sampleRate);
  std::vector<float> cleaned;
  try {
    cleaned = aec_->processMicrophone(apm, t);
  } catch (const std::exception& error) {
    failAndStop("Mixed capture failed while processing microphone audio: " + errorText(error));
    return;
  }
  // Whole 10 ms frames at 48 kHz: exactly 160 samples each at 16 kHz.
  const auto chunk = Resampler::resample(cleaned, WebRTCEchoCanceller::kSampleRateHz, 16000);
  // The chunk keeps the time of its input block.
  chunker_.append(AudioSource::microphone, echoGuard_.suppressEcho(chunk), t);
}

}  // namespace audiohelper
