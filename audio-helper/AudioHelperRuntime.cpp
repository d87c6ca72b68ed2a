#include "audio-helper/AudioHelperRuntime.h"

#include <unistd.h>

#include "audio-helper/CoreAudioTapSystemAudioSource.h"
#include "audio-helper/HelperError.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {

AudioHelperRuntime::AudioHelperRuntime(CaptureMode mode, std::optional<std::string> microphoneDeviceId,
                                       platform::capture::CaptureBackend& backend, Options options)
    : mode_(mode),
      microphoneDeviceId_(std::move(microphoneDeviceId)),
      backend_(backend),
      options_(std::move(options)),
      emitter_(options_.outputFd) {}

AudioHelperRuntime::~AudioHelperRuntime() { stop(); }

void AudioHelperRuntime::log(const std::string& message) {
  platform::concurrency::writeFully(STDERR_FILENO, message + "\n");
}

ChunkAccumulator& AudioHelperRuntime::chunker() {
  std::lock_guard lock(mutex_);
  if (!chunker_) {
    chunker_ = std::make_unique<ChunkAccumulator>(emitter_, mode_);
    // Audio can be chunked before the start has returned and emitted ready; its lines
    // wait for the ready event. (In system mode ready is emitted on the capture thread
    // before the first block is appended.)
    if (mode_ != CaptureMode::system) chunker_->holdOutput();
  }
  return *chunker_;
}

void AudioHelperRuntime::start() {
  ChunkAccumulator& chunks = chunker();
  if (mode_ == CaptureMode::mixed) {
    auto capture =
        std::make_shared<MacOS14MixedCapture>(chunks, emitter_, microphoneDeviceId_, backend_, options_.mixed);
    capture->start();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;  // the signal thread is ending the process
      mixedCapture_ = capture;
    }
    emitter_.ready(CaptureMode::mixed);
    chunks.releaseOutput();
    return;
  }
  if (needsMicrophone(mode_)) {
    auto capture = std::make_shared<AVCaptureMicrophoneCapture>(chunks, emitter_, microphoneDeviceId_, &log, backend_,
                                                                options_.microphoneStartupTimeout);
    capture->start();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        capture->stop();
        return;
      }
      microphoneCapture_ = capture;
    }
    emitter_.ready(CaptureMode::microphone);
    chunks.releaseOutput();
    return;
  }
  // System mode: ready comes with the first block of system audio.
  auto source = std::make_shared<CoreAudioTapSystemAudioSource>(
      backend_,
      [this, &chunks](std::span<const float> samples, double rate, uint64_t hostTimeNanoseconds) {
        const auto resampled = coreAudioTapSystemResampler_.process(samples, rate);
        chunks.append(AudioSource::system, resampled, static_cast<double>(hostTimeNanoseconds) / 1e9);
      },
      [this] {
        emitter_.ready(CaptureMode::system);
        log("CORE_AUDIO_TAP: System-only capture ready");
      },
      [this](const std::string& message) { emitter_.error(message); }, options_.systemProbeDeadline);
  {
    // Held before the start, so a signal during the start stops it.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    coreAudioTapCapture_ = source;
  }
  try {
    source->start();
  } catch (const std::exception& error) {
    throw HelperError::runtime("Core Audio tap system capture failed: " + errorText(error));
  }
}

void AudioHelperRuntime::stop() {
  std::shared_ptr<MacOS14MixedCapture> mixed;
  std::shared_ptr<AVCaptureMicrophoneCapture> microphone;
  std::shared_ptr<MixedSystemAudioSource> system;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    mixed = std::move(mixedCapture_);
    microphone = std::move(microphoneCapture_);
    system = std::move(coreAudioTapCapture_);
  }
  if (mixed) mixed->stop();
  if (microphone) microphone->stop();
  if (system) system->stop();
  // Buffered samples that have not filled a chunk are not flushed.
  std::lock_guard lock(mutex_);
  if (chunker_) chunker_->stop();
}

}  // namespace audiohelper
