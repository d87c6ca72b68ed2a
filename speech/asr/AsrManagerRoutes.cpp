// The recogniser's transcription routes: file in memory or through a memory-mapped
// temporary file, one padded pass or overlapping chunks, and the progress session around
// long transcriptions.
#include <cmath>

#include "platform/media/AudioFile.h"
#include "speech/asr/ASRConstants.h"
#include "speech/asr/ASRError.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/ChunkProcessor.h"
#include "speech/foundation/ArrayAudioSampleSource.h"
#include "speech/foundation/AudioSourceFactory.h"
#include "speech/foundation/DiskBackedAudioSampleSource.h"

namespace VoxLattice {

namespace {

// Routes a transcription by input kind and length. A file is first sized by its rate-scaled frame
// count. With streaming on and that estimate above the threshold, the file goes to the disk-backed
// route; otherwise it is resampled into memory, as a PCM buffer is. In-memory samples longer than
// one model window, and every disk-backed source, go through a ChunkProcessor with a 2 s overlap.
// Shorter samples are frame-aligned, zero-padded to a full window and decoded in one pass that
// carries the caller's decoder state. Routes over one window open a progress session first and
// close it with finishSession or failSession.
constexpr double kChunkOverlapSeconds = 2.0;
// Passed with the overlap to each ChunkProcessor built here; 1280 samples is also one encoder
// frame in the tests.
constexpr int kMelContextSamples = 1280;

// Empty text counts as blank too, since find_first_not_of then returns npos.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// Deletes a disk-backed source's temporary file when the route ends, whatever its outcome.
class TemporaryFileRemoval {
 public:
  // Keeps only a reference, so the source must outlive the guard.
  explicit TemporaryFileRemoval(const DiskBackedAudioSampleSource& source) : source_(source) {}
  // Also runs when an exception leaves the route, including the too-short check that throws
  // outside the try block.
  ~TemporaryFileRemoval() { source_.cleanup(); }
  // Copying is deleted, so no second guard can clean the same source on its own exit.
  TemporaryFileRemoval(const TemporaryFileRemoval&) = delete;
  TemporaryFileRemoval& operator=(const TemporaryFileRemoval&) = delete;

 private:
  const DiskBackedAudioSampleSource& source_;
};

}  // namespace

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
  if (config_.streamingEnabled) {
    std::int64_t estimate = 0;
    {
      const platform::media::AudioFile audioFile = platform::media::AudioFile::open(file);
      // The ratio scales the file's frame count to the configured rate; a 16 kHz file under a 16
      // kHz configuration gives 1, so the estimate is its length.
      const double ratio = config_.sampleRate / audioFile.processingFormat().sampleRate;
      estimate = static_cast<std::int64_t>(std::ceil(ratio * static_cast<double>(audioFile.length())));
    }
    // Strictly greater: in the tests a 16 kHz file of 480000 samples stays in memory and one of
    // 480001 goes to disk.
    if (estimate > config_.streamingThreshold) return transcribeDiskBacked(file, decoderState, language, stopToken);
  }
  // Resampling happens before the availability check, so a missing file raises its own error even
  // on a manager without models.
  return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribe(const platform::media::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
  return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
  // Read before the samples are moved away; only inputs longer than one window are chunked and so
  // report progress.
  const bool reportsProgress = samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples);
  if (reportsProgress) progressEmitter_.ensureSession();
  try {
    ASRResult result = transcribeWithState(std::move(samples), decoderState, language, stopToken);
    if (reportsProgress) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    // The session receives the exception itself before it is rethrown unchanged.
    if (reportsProgress) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, const std::stop_token& stopToken) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // At 16 kHz the tests put this at 4800 samples: 4799 fail with invalidAudioData.
  const auto minimum = static_cast<std::size_t>(ASRConstants::minimumRequiredSamples(config_.sampleRate));
  if (samples.size() < minimum) throw ASRError::invalidAudioData();
  const auto startTime = std::chrono::steady_clock::now();

  const std::size_t n = samples.size();
  // 240000 samples still take the single pass; 240001 are chunked. The decoder state is not handed
  // to the chunk processor, so chunked transcriptions leave it as it was.
  if (n > static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
    const ArrayAudioSampleSource source(std::move(samples));
    const ChunkProcessor processor(source, source.sampleCount(), kChunkOverlapSeconds, kMelContextSamples);
    // The lambda forwards each value process reports to the emitter, which must outlive the call.
    ProgressEmitter& emitter = progressEmitter_;
    return processor.process(
        *this, startTime, [&emitter](double progress) { emitter.report(progress); }, language, stopToken);
  }

  // Rounds up to whole 1280-sample frames when that still fits in one window: 4800 samples become
  // 5120, four frames.
  FrameAlignedAudio aligned = frameAlignedAudio(std::move(samples), true);
  // Zero-pads to the full window the encoder input always has; the aligned length passed next
  // tells decoding where real audio ends, after 4 frames in the 4800 example.
  aligned.samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
  const InferenceResult pass = executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt,
                                                             decoderState, 0, true, 0, language, stopToken);
  // The time covers the checks, alignment and inference; building the text and timings below is
  // not counted.
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  const TdtHypothesis& h = pass.hypothesis;

  ASRResult result;
  result.text = convertTokensToText(h.ySequence);
  result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
  // Blank text is passed so an empty transcript gets its own confidence, 0.1 in the tests.
  result.confidence = calculateConfidence(h.ySequence.size(), isBlank(result.text), h.tokenConfidences);
  // Uses the count before padding: 4800 samples at 16 kHz are 0.3 s, not the padded window's
  // length.
  result.duration = static_cast<double>(n) / config_.sampleRate;
  result.processingTime = processingTime;
  return result;
}

// The decoder state is unused: this route always chunks, even a source no longer than one window.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stopToken) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto startTime = std::chrono::steady_clock::now();

  // The factory removes its file itself when it fails; from here on the file is ours.
  const DiskBackedAudioSampleSource source = AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate).source;
  // Declared after the source, so it is destroyed, and removes the file, before the source itself.
  const TemporaryFileRemoval removal(source);

  const std::int64_t n = source.sampleCount();
  // Throws after the guard exists, so a too-short file is still removed.
  if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
  // Progress is reported only past one window, though the chunk processor runs regardless.
  const bool reportsProgress = n > ASRConstants::maxModelSamples;
  if (reportsProgress) progressEmitter_.ensureSession();
  try {
    const ChunkProcessor processor(source, n, kChunkOverlapSeconds, kMelContextSamples);
    ProgressEmitter& emitter = progressEmitter_;
    ASRResult result = processor.process(
        *this, startTime, [&emitter](double progress) { emitter.report(progress); }, language, std::move(stopToken));
    // Removed before the session finishes; the guard calls cleanup again when the scope ends.
    source.cleanup();
    if (reportsProgress) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    source.cleanup();
    if (reportsProgress) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

}  // namespace VoxLattice
