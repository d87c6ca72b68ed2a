/*
 * Streaming speaker diarization: audio is queued in a feature provider (session_), cut into chunks
 * that the model turns into rows of maxSpeakers values per frame, and the rows are appended to a
 * shared DiarizerTimeline. initialize must run first, directly or through a model-taking
 * constructor, or most calls throw notInitialized. framesFedToModel_, samplesInStream_ and
 * rowsInStream_ follow the current stream, so warm-up frames can be marked and rows made from
 * closing silence trimmed. Finalizing drains the session with silence, flushes and closes the
 * timeline under its lock; enrollSpeaker uses the same path and rolls everything back when it
 * cannot pick a speaker.
 */
#include "speech/diarization-streaming/LSEENDDiarizer.h"

#include <map>
#include <set>

#include "speech/diarization-streaming/LSEENDError.h"

namespace VoxLattice {
namespace {

// initialize later replaces only numSpeakers and frameDurationSeconds from the model's metadata;
// the thresholds, padding and storage settings set here remain.
DiarizerTimelineConfig defaultTimelineConfig() {
  DiarizerTimelineConfig config;
  config.numSpeakers = 1;
  config.frameDurationSeconds = 0.1f;
  config.onsetThreshold = 0.5f;
  config.offsetThreshold = 0.5f;
  config.onsetPadFrames = 0;
  config.offsetPadFrames = 0;
  config.minFramesOn = 0;
  config.minFramesOff = 0;
  config.maxStoredFrames = std::nullopt;
  config.activityType = DiarizerActivityType::sigmoids;
  config.storeSegments = true;
  return config;
}

}  // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : defaultTimelineConfig()) {
  // A timeline exists before any model is loaded, so reset and numFramesProcessed can use it.
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
  initialize(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(
          LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, platform::ml::MLComputeUnits::cpuOnly),
          timelineConfig) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::MLComputeUnits computeUnits,
                                const DownloadUtils::ProgressHandler& progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::initialize(std::shared_ptr<const LSEENDModel> model) {
  if (!model) throw LSEENDError::notInitialized();
  const LSEENDMetadata& metadata = model->metadata();
  // The feature provider is built before any member changes, so if it throws, the previous model
  // and session stay in place.
  auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
  model_ = std::move(model);
  session_ = std::move(session);
  timelineConfig_.numSpeakers = metadata.maxSpeakers;
  timelineConfig_.frameDurationSeconds = metadata.frameDurationSeconds;
  // A new timeline replaces the old one, dropping its speakers and results.
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  targetSampleRate_ = metadata.sampleRate;
  modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
  numSpeakers_ = metadata.maxSpeakers;
  isAvailable_ = true;
  session_->reset();
  resetStreamCounters();
  finalized_ = false;
}

// Counts frames the timeline has finalized, not frames fed to the model.
std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

void LSEENDDiarizer::resetStreamCounters() {
  framesFedToModel_ = 0;
  samplesInStream_ = 0;
  rowsInStream_ = 0;
  streamHasOpenAudio_ = false;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  // samplesInStream_ grows by the count enqueueAudio returns; flush uses it to trim rows beyond
  // the real audio.
  samplesInStream_ += session_->enqueueAudio(samples, sourceSampleRate, true);
  streamHasOpenAudio_ = true;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames,
                                                            const ProgressCallback& progressCallback) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const LSEENDMetadata& m = model_->metadata();
  const std::int64_t samplesPerChunk = m.samplesPerChunk();
  const std::int64_t ready = session_->readyChunks();
  // total counts only chunks ready before the loop; progressCallback receives samples done, this
  // total, and chunks done.
  const std::int64_t total = ready * samplesPerChunk;
  std::vector<float> rows;
  rows.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
  std::int64_t done = 0;
  while (LSEENDInput* input = session_->emitNextChunk()) {
    if (recordFrames) {
      // The first convDelay output frames of a stream are the model's warm-up,
      // however they fall across chunks.
      input->warmupFrames = std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
      // With convDelay 5 and chunkSize 4, chunks get 4, then 1, then 0 warm-up frames.
      framesFedToModel_ += m.chunkSize;
    }
    std::vector<float> chunkRows = model_->predict(*input);
    rows.insert(rows.end(), chunkRows.begin(), chunkRows.end());
    ++done;
    if (progressCallback) progressCallback(done * samplesPerChunk, total, done);
  }
  if (recordFrames) {
    // Rows past the last frame that holds real audio come from the closing silence.
    const std::int64_t samplesPerFrame = m.hopLength * m.subsampling;
    // E.g. hopLength 160 and subsampling 10 make a frame 1600 samples; 4000 samples give 3 frames,
    // so of 5 rows produced only 3 are kept, while rowsInStream_ still advances by 5 and later
    // flushes keep none until more audio arrives.
    const std::int64_t audioFrames = (samplesInStream_ + samplesPerFrame - 1) / samplesPerFrame;
    const std::int64_t produced = static_cast<std::int64_t>(rows.size()) / m.maxSpeakers;
    const std::int64_t keep = std::clamp<std::int64_t>(audioFrames - rowsInStream_, 0, produced);
    rowsInStream_ += produced;
    rows.resize(static_cast<std::size_t>(keep * m.maxSpeakers));
  }
  if (rows.empty()) return std::nullopt;
  return timeline_->addPredictions(std::move(rows), {});
}

void LSEENDDiarizer::flush(bool recordFrames, bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
  if (!session_) throw LSEENDError::notInitialized();
  if (finalizeOnCompletion) {
    // Silence pushes the last real audio through the model's right context before the final flush;
    // rows it produces past the audio are trimmed in flush.
    session_->drainRightContextWithSilence(true);
    streamHasOpenAudio_ = false;
  }
  flush(recordFrames, progressCallback);
  if (finalizeOnCompletion) {
    // The Unlocked timeline calls are made only while holding the guard from timeline_->lock().
    auto guard = timeline_->lock();
    timeline_->finalizeUnlocked();
    finalized_ = true;
  }
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, ProgressCallback{}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
  addAudio(samples, sourceSampleRate);
  return process();
}

DiarizerTimeline& LSEENDDiarizer::runComplete(std::optional<bool> keepingEnrolledSpeakers) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // By default enrolled speakers are kept only when the timeline has no segments, as right after
  // enrollSpeaker resets it; a timeline holding earlier results is cleared completely.
  const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers : !timeline_->hasSegments();
  session_->reset();
  resetStreamCounters();
  finalized_ = false;
  auto guard = timeline_->lock();
  timeline_->resetUnlocked(keep);
  return *timeline_;
}

DiarizerTimeline& LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
  runComplete(keepingEnrolledSpeakers);
  addAudio(samples, sourceSampleRate);
  flush(true, finalizeOnCompletion, progressCallback);
  return *timeline_;
}

DiarizerTimeline& LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
  runComplete(keepingEnrolledSpeakers);
  // One decode of the whole file at the model's rate, framed in one run.
  std::vector<float> samples = session_->converter().resampleAudioFile(audioFile);
  // The decoded audio is already at the model's rate, so it is queued without resampling; its
  // sample count feeds the trimming in flush, and the buffer is released before inference.
  session_->enqueueConvertedAudio(samples);
  samplesInStream_ += static_cast<std::int64_t>(samples.size());
  streamHasOpenAudio_ = true;
  samples = {};
  flush(true, finalizeOnCompletion, progressCallback);
  return *timeline_;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  // A second call returns no update and changes nothing.
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  session_->drainRightContextWithSilence(true);
  streamHasOpenAudio_ = false;
  auto update = flush(true, ProgressCallback{});
  {
    auto guard = timeline_->lock();
    timeline_->finalizeUnlocked();
  }
  finalized_ = true;
  return update;
}

// Keeps the model but clears the stream and the timeline, enrolled speakers included.
void LSEENDDiarizer::reset() {
  if (session_) session_->reset();
  resetStreamCounters();
  finalized_ = false;
  auto guard = timeline_->lock();
  timeline_->resetUnlocked(false);
}

// Drops the model and session, so calls needing them throw notInitialized until initialize runs
// again; the timeline is left as it is.
void LSEENDDiarizer::cleanup() {
  if (session_) session_->reset();
  resetStreamCounters();
  finalized_ = false;
  model_.reset();
  session_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
  targetSampleRate_.reset();
  isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
  if (!session_) throw LSEENDError::notInitialized();
  // Everything the enrollment run changes is saved first, so a failed enrollment leaves session,
  // timeline and stream counters as they were.
  std::optional<LSEENDFeatureProvider::Snapshot> sessionSnapshot = session_->takeSnapshot();
  DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
  const std::int64_t savedFramesFed = framesFedToModel_;
  const std::int64_t savedSamples = samplesInStream_;
  const std::int64_t savedRows = rowsInStream_;
  const bool savedFinalized = finalized_;
  const bool savedOpenAudio = streamHasOpenAudio_;
  auto rollback = [&]() -> std::shared_ptr<DiarizerSpeaker> {
    session_->rollback(std::move(*sessionSnapshot), false);
    timeline_->rollback(timelineSnapshot, false);
    // The counters belong to the stream the session returns to.
    framesFedToModel_ = savedFramesFed;
    samplesInStream_ = savedSamples;
    rowsInStream_ = savedRows;
    finalized_ = savedFinalized;
    streamHasOpenAudio_ = savedOpenAudio;
    return nullptr;
  };

  if (timeline_->hasSegments()) {
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
  }

  // Close the running stream; its rows go into the timeline. A stream with no audio
  // since it started or was last closed has nothing to close: silence fed to it would
  // only drag the running mean of the features and the model state.
  if (streamHasOpenAudio_) {
    session_->drainRightContextWithSilence(true);
    streamHasOpenAudio_ = false;
    flush(true, ProgressCallback{});
  }

  std::set<std::int64_t> avoid;
  for (const auto& [index, speaker] : timeline_->speakers()) {
    // Without a name every existing speaker is avoided, so a fresh slot is preferred; with a name
    // only speakers that already carry one are avoided.
    if (!named || speaker->name) avoid.insert(index);
  }

  session_->enqueueAudio(samples, sourceSampleRate, false);
  session_->drainRightContextWithSilence(true);
  streamHasOpenAudio_ = false;
  // recordFrames is false, so enrollment rows get no warm-up marking or trimming and the stream
  // counters do not advance.
  auto update = flush(false, ProgressCallback{});
  if (!update || update->finalizedSegments.empty()) return rollback();

  std::map<std::int64_t, float> scores;
  for (const auto& segment : update->finalizedSegments) {
    // A speaker's score is its activity times segment length in frames, summed over its finalized
    // segments.
    scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
  }
  std::optional<std::int64_t> chosen;
  float best = 0;
  // Indices arrive in ascending order; a non-avoided speaker beats an avoided one whatever the
  // scores, otherwise the higher score wins and ties keep the lower index. E.g. {0: 5.0 avoided,
  // 2: 1.0 not avoided} picks 2.
  for (const auto& [index, score] : scores) {
    if (!chosen) {
      chosen = index;
      best = score;
      continue;
    }
    const bool chosenAvoided = avoid.count(*chosen) > 0;
    const bool candidateAvoided = avoid.count(index) > 0;
    if ((chosenAvoided && !candidateAvoided) || (chosenAvoided == candidateAvoided && score > best)) {
      chosen = index;
      best = score;
    }
  }

  auto speakers = timeline_->speakers();
  auto found = speakers.find(*chosen);
  if (found == speakers.end()) return rollback();
  // With a name, an avoided choice already carries a name, so without overwrite permission the
  // enrollment is refused and rolled back.
  if (named && !overwritingAssignedSpeakerName && avoid.count(*chosen) > 0) return rollback();

  std::shared_ptr<DiarizerSpeaker> speaker = found->second;
  // Without a name the speaker keeps the one it has.
  if (named) speaker->name = std::move(named);
  {
    auto guard = timeline_->lock();
    // Clears the enrollment frames from the timeline while keeping its speakers.
    timeline_->resetUnlocked(true);
  }
  // The timeline starts again at frame 0 while the session carries on.
  samplesInStream_ = 0;
  rowsInStream_ = 0;
  return speaker;
}

}  // namespace VoxLattice
