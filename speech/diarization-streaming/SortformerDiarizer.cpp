/*
 * Runs Sortformer speaker diarization over streamed or whole audio and feeds the speaker
 * predictions into a DiarizerTimeline. Streamed samples are resampled if needed, buffered, turned
 * into mel frames, cut into chunks with left and right context, and run through the main model.
 * The state updater then merges each chunk's output into the speaker cache and FIFO held in
 * state_. Public methods that touch stream state take lock_ and call the *Locked helpers, which
 * assume it is held; timeline calls ending in Unlocked run under the timeline's own lock.
 * Enrolment sends a speaker's audio down the same path and rolls everything back from a snapshot
 * on failure.
 */
#include "speech/diarization-streaming/SortformerDiarizer.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "speech/diarization-streaming/SortformerFeatureLoader.h"
#include "speech/diarization-streaming/internal/SortformerFrontEnd.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/SortformerError.h"

namespace VoxLattice {

namespace {

// The front end's fixed geometry: FFT size, window and hop in samples.
constexpr std::int64_t kFftSize = 512;
constexpr std::int64_t kWindow = 400;
constexpr std::int64_t kHop = 160;
// Samples from the start of a frame's FFT span to the end of its window.
constexpr std::int64_t kFrameReach = (kFftSize + kWindow) / 2;

// Validates the Sortformer config and copies its numSpeakers into the timeline config. The
// timeline's speaker count therefore follows the Sortformer config, whatever the caller set.
DiarizerTimelineConfig timelineConfigFor(const SortformerConfig& config, DiarizerTimelineConfig timelineConfig) {
  config.validate();
  timelineConfig.numSpeakers = config.numSpeakers;
  return timelineConfig;
}

// Formats one number into a 64-byte buffer; snprintf truncates any longer output.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string namePart(const std::optional<std::string>& named) { return named ? "named '" + *named + "'" : "(no name)"; }

void append(std::vector<float>& to, const std::vector<float>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// Everything a failed enrolment puts back.
struct SortformerDiarizer::StreamSnapshot {
  SortformerStreamingState state;
  std::int64_t numFramesProcessed = 0;
  bool finalized = false;
  std::vector<float> audioBuffer;
  float lastAudioSample = 0.0f;
  std::int64_t streamSamples = 0;
  std::int64_t streamFrames = 0;
  std::vector<float> featureBuffer;
  std::int64_t startFeat = 0;
  std::int64_t diarizerChunkIndex = 0;
  DiarizerTimeline::Snapshot timeline;
};

// resetBuffersLocked runs without lock_ here because no other thread can reach the object during
// construction. It primes the audio buffer and clears the timeline.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : timeline_(timelineConfigFor(config, timelineConfig)),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      melSpectrogram_(internal::makeSortformerMelSpectrogram()) {
  resetBuffersLocked(false);
}

SortformerDiarizer::~SortformerDiarizer() = default;

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ml::MLModelConfiguration> configuration) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Models load before lock_ is taken, so a slow load does not block other calls. Only installing
  // the models and resetting the stream happen under the lock.
  const SortformerModels models = SortformerModels::load(config_, mainModelPath, configuration);
  {
    std::lock_guard guard(lock_);
    models_.emplace(models);
    // A fresh streaming state and empty buffers mean anything diarized with earlier models is
    // dropped.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
  }
  logger_.info("Sortformer initialized in " + formatted("%.2f", models.compilationDuration()) + "s");
}

void SortformerDiarizer::initialize(const SortformerModels& models) {
  installModels(models);
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::installModels(const SortformerModels& models) {
  const SortformerConfig& theirs = models.config();
  // Besides isCompatible, the embedding width and mel band count must match exactly.
  // runChunkLocked and the feature path size their data from config_, not from the models' own
  // config.
  if (!theirs.isCompatible(config_) || theirs.preEncoderDims != config_.preEncoderDims ||
      theirs.melFeatures != config_.melFeatures)
    throw SortformerError::configurationError(
        "the models were made for chunks of " + std::to_string(theirs.chunkMelFrames()) + " mel frames, a FIFO of " +
        std::to_string(theirs.fifoLen) + " and a cache of " + std::to_string(theirs.spkcacheLen) +
        " rows; the diarizer needs " + std::to_string(config_.chunkMelFrames()) + ", " +
        std::to_string(config_.fifoLen) + " and " + std::to_string(config_.spkcacheLen));
  // Copies of a SortformerModels value share its input arrays; this diarizer gets arrays
  // of its own, so that diarizers made from one loaded model never overwrite each
  // other's inputs. The model itself is shared: it serves concurrent predictions.
  SortformerModels own(theirs, models.mainModel(), models.compilationDuration());
  std::lock_guard guard(lock_);
  models_.emplace(std::move(own));
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(lock_);
  // Returns a copy taken under the lock, never a reference into the live state.
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
  const auto target = static_cast<double>(config_.sampleRate);
  // With no rate given, or a rate that already matches, the samples are returned unchanged; empty
  // input skips building a converter.
  if (!sourceSampleRate || *sourceSampleRate == target) return {samples.begin(), samples.end()};
  if (samples.empty()) return {};
  const AudioConverter converter(target);
  return converter.resampleWithAVAudio(samples, *sourceSampleRate, target);
}

// ---- Feature stream ----

void SortformerDiarizer::startFeatureStreamLocked() {
  // The whole-recording front end pads the audio with nFFT / 2 zeros on each side; the
  // stream starts with the same zeros, and its end gets the same padding when it is
  // finalized (frames past the buffer read zeros).
  audioBuffer_.assign(static_cast<std::size_t>(melSpectrogram_->nFFT() / 2), 0.0f);
  lastAudioSample_ = 0.0f;
  streamSamples_ = 0;
  streamFrames_ = 0;
  featureBuffer_.clear();
  startFeat_ = 0;
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  // keepingSpeakers reaches only the timeline reset; state_, with its cache and FIFO, is left for
  // the caller to replace or keep.
  startFeatureStreamLocked();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  {
    auto timelineLock = timeline_.lock();
    timeline_.resetUnlocked(keepingSpeakers);
  }
  featureBuffer_.reserve(static_cast<std::size_t>(config_.chunkMelFrames() + config_.coreFrames()) *
                         static_cast<std::size_t>(config_.melFeatures));
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  streamSamples_ += static_cast<std::int64_t>(samples.size());
  // Mel frames are extracted at once, but only when enough audio has arrived to complete the next
  // chunk.
  extractFeaturesLocked(false);
}

void SortformerDiarizer::extractFeaturesLocked(bool endOfStream) {
  const std::int64_t bands = config_.melFeatures;
  const auto available = static_cast<std::int64_t>(audioBuffer_.size());
  std::int64_t frames = 0;
  if (endOfStream) {
    // Every frame the whole-recording front end gives for this much audio.
    frames = internal::sortformerFrameCount(static_cast<long>(streamSamples_)) - streamFrames_;
  } else {
    // Only when the next chunk can be completed, then every frame whose window the
    // buffer covers.
    const std::int64_t target = startFeat_ + static_cast<std::int64_t>(config_.chunkLen + config_.chunkRightContext) *
                                                 config_.subsamplingFactor;
    // target is one past the last mel frame the next chunk needs (its core plus right context).
    // need is how many frames beyond those already buffered that takes, and zero or less means
    // nothing is owed yet.
    const std::int64_t need = target - static_cast<std::int64_t>(featureBuffer_.size()) / bands;
    if (need < 1 || available < kFrameReach) return;
    // Counts the frames whose full reach fits in the buffer: frame k needs k * 160 + 456 samples,
    // so 1000 samples give (1000 - 456) / 160 + 1 = 4 frames.
    frames = (available - kFrameReach) / kHop + 1;
    // Too few frames for the next chunk: wait for more audio rather than add a partial run of
    // frames.
    if (frames < need) return;
  }
  if (frames < 1 || available == 0) return;
  const auto result = melSpectrogram_->computeFlatTransposed(
      audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(frames));
  if (result.melLength < 1) return;
  featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(), result.mel.begin() + frames * bands);
  streamFrames_ += frames;
  // Each frame advances the stream by kHop samples, so after the erase the buffer starts at the
  // next frame's span. At end of stream, frames can outrun the buffer, hence the clamp. consumed
  // is at least 1 here because frames and available are both positive.
  const std::int64_t consumed = std::min(frames * kHop, available);
  // The last consumed sample is passed into the next computeFlatTransposed call along with the
  // shortened buffer.
  lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
}

std::optional<SortformerDiarizer::NextChunk> SortformerDiarizer::getNextChunkFeaturesLocked() {
  const std::int64_t bands = config_.melFeatures;
  // Converts the left and right context from model frames to mel frames.
  const std::int64_t left = static_cast<std::int64_t>(config_.chunkLeftContext) * config_.subsamplingFactor;
  const std::int64_t right = static_cast<std::int64_t>(config_.chunkRightContext) * config_.subsamplingFactor;
  const std::int64_t frames = static_cast<std::int64_t>(featureBuffer_.size()) / bands;
  const std::int64_t end = std::min(frames, startFeat_ + config_.coreFrames());
  // A chunk is cut only when its core is non-empty and its whole right context is buffered;
  // otherwise the buffer is left untouched.
  if (startFeat_ >= end || frames < end + right) return std::nullopt;
  // Near the stream start, less left context exists; leftOffset records how much was actually
  // included.
  const std::int64_t leftOffset = std::min(startFeat_, left);
  const std::int64_t first = startFeat_ - leftOffset;
  NextChunk chunk;
  chunk.features.assign(featureBuffer_.begin() + first * bands, featureBuffer_.begin() + (end + right) * bands);
  chunk.length = end + right - first;
  chunk.leftOffset = leftOffset;
  startFeat_ = end;
  // Keep only the left context of the next core.
  if (end - left >= 1) {
    // Example: left 8, core 48, right 8, startFeat 0 and 60 frames. Frames 0 to 55 go out and
    // startFeat becomes 48. The first 40 frames are then erased and startFeat becomes 8, so the
    // next chunk gets a full 8-frame left context.
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - left) * bands);
    startFeat_ -= end - left;
  }
  return chunk;
}

// ---- Model steps ----

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> features, std::int64_t length,
                                                         std::int64_t leftOffset, std::int64_t rightOffset) {
  const SortformerModels& models = *models_;
  // The model reads the speaker cache and FIFO from state_, and streamingUpdate below writes their
  // new contents back into state_.
  auto output = models.runMainModel(features, length, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                    state_.fifoLength, config_);
  const std::int64_t dims = config_.preEncoderDims;
  // Drops embedding values past chunkLength rows; the clamp keeps the resize within what the model
  // returned.
  const auto keep = static_cast<std::size_t>(
      std::clamp<std::int64_t>(output.chunkLength * dims, 0, static_cast<std::int64_t>(output.chunkEmbeddings.size())));
  output.chunkEmbeddings.resize(keep);
  // Context offsets in model frames: the left one rounded half up, the right one up.
  const std::int64_t factor = config_.subsamplingFactor;
  // Example with factor 8: leftOffset 12 gives (12 + 4) / 8 = 2, leftOffset 11 gives 1, and
  // rightOffset 12 gives (12 + 7) / 8 = 2.
  const std::int64_t leftContext = (leftOffset + factor / 2) / factor;
  const std::int64_t rightContext = (rightOffset + factor - 1) / factor;
  return stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions, leftContext, rightContext);
}

std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
  if (!models_) throw SortformerError::notInitialized();
  const std::int64_t right = static_cast<std::int64_t>(config_.chunkRightContext) * config_.subsamplingFactor;
  std::vector<float> confirmed;
  std::vector<float> tentative;
  // Drains every chunk that is ready. Confirmed rows accumulate across chunks, while only the last
  // chunk's tentative rows are kept.
  while (auto chunk = getNextChunkFeaturesLocked()) {
    StreamingUpdateResult result = runChunkLocked(chunk->features, chunk->length, chunk->leftOffset, right);
    append(confirmed, result.confirmed);
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
  }
  // If nothing was confirmed there is no result, even when chunks ran; their state updates and
  // chunk count still stand.
  if (confirmed.empty()) return std::nullopt;
  const std::int64_t speakers = config_.numSpeakers;
  const auto confirmedFrames = static_cast<std::int64_t>(confirmed.size()) / speakers;
  const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / speakers;
  // The result starts at numFramesProcessed_, which the callers advance by the confirmed frame
  // count only afterwards.
  return DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), confirmedFrames, std::move(tentative),
                             tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
  auto result = makeStreamingChunkLocked();
  if (!result) return std::nullopt;
  // The counter advances before the chunk reaches the timeline, which happens under the timeline's
  // lock.
  numFramesProcessed_ += result->finalizedFrameCount;
  auto timelineLock = timeline_.lock();
  return timeline_.addChunkUnlocked(*result);
}

// ---- Streaming ----

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  appendAudioLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Resampling happens before lock_ is taken; only the buffer append runs under it.
  const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  appendAudioLocked(normalized);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
  const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  appendAudioLocked(normalized);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // A second finalize returns nothing until resetBuffersLocked clears finalized_.
  if (finalized_) return std::nullopt;

  std::vector<float> flush;
  std::optional<std::vector<float>> lastTentative;
  // Produces every frame still owed for the whole stream, including those that read the end
  // padding.
  extractFeaturesLocked(true);
  // These results bypass addChunkUnlocked. Their confirmed rows are collected into flush and
  // handed to the timeline once, below.
  while (auto result = makeStreamingChunkLocked()) {
    append(flush, result->finalizedPredictions);
    numFramesProcessed_ += result->finalizedFrameCount;
    lastTentative = std::move(result->tentativePredictions);
  }
  // The last look-ahead rows become final: this step's, or the timeline's own.
  const std::vector<float> tentative = lastTentative ? std::move(*lastTentative) : timeline_.tentativePredictions();
  append(flush, tentative);
  // The tentative rows now count as processed, since they have just become final.
  numFramesProcessed_ += static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;

  std::optional<DiarizerTimelineUpdate> update;
  if (!flush.empty()) update = timeline_.addPredictions(std::move(flush), {});
  {
    auto timelineLock = timeline_.lock();
    timeline_.finalizeUnlocked();
  }
  finalized_ = true;
  // Re-primes the audio buffer with its leading padding so a later stream starts clean; finalized_
  // stays set.
  startFeatureStreamLocked();
  return update;
}

// ---- Whole recordings ----

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
  const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  return processCompleteLocked(normalized, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
  const AudioConverter converter(static_cast<double>(config_.sampleRate));
  // The file is read and resampled to the model rate before lock_ is taken.
  const std::vector<float> samples = converter.resampleAudioFile(audioFile);
  std::lock_guard guard(lock_);
  return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

DiarizerTimeline& SortformerDiarizer::processCompleteLocked(std::span<const float> samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) {
  if (!models_) throw SortformerError::notInitialized();
  // Right after enrolment or initialisation nothing is buffered and no chunk has run:
  // the enrolled voices in the cache and the named speakers stay.
  const bool keep =
      keepingEnrolledSpeakers.value_or(featureBuffer_.empty() && streamSamples_ == 0 && diarizerChunkIndex_ == 0);
  // Without keep, the cache and FIFO restart empty; with keep, the enrolled voices stay in state_.
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  SortformerFeatureLoader loader(config_, samples);
  const auto total = static_cast<std::int64_t>(samples.size());
  // Progress is reported in samples: each chunk counts coreFrames * melStride samples, clamped to
  // the total. For example, 48 core frames at stride 160 count 7680 samples per chunk.
  const std::int64_t samplesPerChunk = static_cast<std::int64_t>(config_.coreFrames()) * config_.melStride;
  std::vector<float> confirmed;
  std::vector<float> tentative;
  while (auto chunk = loader.next()) {
    StreamingUpdateResult result =
        runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
    append(confirmed, result.confirmed);
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
    if (progressCallback)
      progressCallback(std::min(total, diarizerChunkIndex_ * samplesPerChunk), total, diarizerChunkIndex_);
  }
  const auto values = static_cast<std::int64_t>(confirmed.size() + tentative.size());
  // Tentative rows are counted too, since rebuild receives both lists.
  numFramesProcessed_ = values / config_.numSpeakers;
  if (config_.debugMode)
    logger_.debug("Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
                  ", totalProbs=" + std::to_string(values) + ", totalFrames=" + std::to_string(numFramesProcessed_));
  timeline_.rebuild(confirmed, tentative, keep, finalizeOnCompletion);
  return timeline_;
}

// ---- Session control ----

void SortformerDiarizer::reset() {
  std::lock_guard guard(lock_);
  // Nothing is kept: both the streaming state and the timeline's speakers start over.
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  // Once the models are dropped, isAvailable() is false, and the calls that run the model throw
  // notInitialized until initialize runs again.
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

// ---- Enrolment ----

SortformerDiarizer::StreamSnapshot SortformerDiarizer::takeStreamSnapshotLocked() const {
  // Copies every field that restoreLocked writes back, state_ included, so a failed enrolment can
  // undo all of it.
  return StreamSnapshot{
      state_,        numFramesProcessed_, finalized_, audioBuffer_,        lastAudioSample_,        streamSamples_,
      streamFrames_, featureBuffer_,      startFeat_, diarizerChunkIndex_, timeline_.takeSnapshot()};
}

void SortformerDiarizer::restoreLocked(StreamSnapshot snapshot) {
  state_ = std::move(snapshot.state);
  numFramesProcessed_ = snapshot.numFramesProcessed;
  finalized_ = snapshot.finalized;
  audioBuffer_ = std::move(snapshot.audioBuffer);
  lastAudioSample_ = snapshot.lastAudioSample;
  streamSamples_ = snapshot.streamSamples;
  streamFrames_ = snapshot.streamFrames;
  featureBuffer_ = std::move(snapshot.featureBuffer);
  startFeat_ = snapshot.startFeat;
  diarizerChunkIndex_ = snapshot.diarizerChunkIndex;
  // Speakers the enrolment audio created go; names and segments come back.
  timeline_.rollback(snapshot.timeline, false);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
  const std::string who = namePart(named);
  // Empty input is refused before resampling or locking, so this path returns nullptr even when no
  // models are loaded.
  if (samples.empty()) {
    logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
    return nullptr;
  }
  const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();

  // The snapshot is taken before any change, and each failure path below restores it, including
  // the one for exceptions.
  StreamSnapshot before = takeStreamSnapshotLocked();
  try {
    if (timeline_.hasSegments())
      logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    {
      auto timelineLock = timeline_.lock();
      // resetUnlocked(true) clears segments but keeps speakers; their indices are recorded next so
      // the final cleanup keeps them.
      timeline_.resetUnlocked(true);
    }
    std::set<std::int64_t> keptIndices;
    for (const auto& [index, speaker] : timeline_.speakers()) keptIndices.insert(index);

    // The enrolment audio runs on top of what the FIFO and cache already hold.
    startFeatureStreamLocked();
    diarizerChunkIndex_ = 0;
    appendAudioLocked(normalized);
    // This first call shows whether the audio filled a chunk with its right context; the loop
    // below drains the rest into the timeline.
    auto result = makeStreamingChunkLocked();
    if (!result) {
      // The minimum asked for is frameDurationSeconds * (chunkLen + chunkRightContext); for
      // example, 0.08 s frames with 6 + 7 frames ask for 1.04 s.
      logger_.warning(
          "Failed to enroll speaker " + who + ": not enough audio was provided. " + "Please provide at least " +
          formatted("%.2f", static_cast<double>(config_.frameDurationSeconds() *
                                                static_cast<float>(config_.chunkLen + config_.chunkRightContext))) +
          " seconds of speech.");
      restoreLocked(std::move(before));
      return nullptr;
    }
    while (result) {
      numFramesProcessed_ += result->finalizedFrameCount;
      {
        auto timelineLock = timeline_.lock();
        timeline_.addChunkUnlocked(*result);
      }
      result = makeStreamingChunkLocked();
    }

    // The speaker the voice landed on: most speech frames, the first met on a tie.
    std::shared_ptr<DiarizerSpeaker> chosen;
    std::int64_t mostFrames = 0;
    for (const auto& [index, speaker] : timeline_.speakers()) {
      const std::int64_t frames = speaker->numSpeechFrames();
      // The first speaker met is taken even with zero frames, so the hasSegments check below
      // decides whether any speech landed.
      if (!chosen || frames > mostFrames) {
        chosen = speaker;
        mostFrames = frames;
      }
    }
    if (!chosen || !chosen->hasSegments()) {
      logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
      restoreLocked(std::move(before));
      return nullptr;
    }
    // An already named match is taken over only when overwritingAssignedSpeakerName allows it.
    if (chosen->name) {
      if (!overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + *chosen->name +
                        "' " + "at index " + std::to_string(chosen->index) +
                        " and overwritingAssignedSpeakerName=false");
        restoreLocked(std::move(before));
        return nullptr;
      }
      logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + *chosen->name +
                      " at index " + std::to_string(chosen->index));
    }
    // named may be empty, in which case the chosen speaker ends up with no name.
    chosen->name = named;
    keptIndices.insert(chosen->index);

    // Only the speakers present before enrolment and the chosen one survive; any others the
    // enrolment audio created are dropped.
    timeline_.reset([&](const DiarizerSpeaker& speaker) { return keptIndices.count(speaker.index) > 0; });
    // Counters and the feature stream start over, while state_ keeps the enrolment audio in its
    // cache and FIFO. With buffers empty and chunk index 0, processComplete's default then keeps
    // the enrolled speakers.
    numFramesProcessed_ = 0;
    diarizerChunkIndex_ = 0;
    startFeatureStreamLocked();
    logger_.info("Enrolled speaker " + who + " with " + std::to_string(normalized.size()) + " samples " + "(" +
                 formatted("%.1f", static_cast<double>(normalized.size()) / config_.sampleRate) + "s), " +
                 "spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    return chosen;
  } catch (...) {
    restoreLocked(std::move(before));
    throw;
  }
}

}  // namespace VoxLattice
