/*
 * Cuts 16 kHz audio into fixed chunks and runs the segmentation model on each zero-padded chunk.
 * Each speaker slot is embedded from its non-overlapped frames and handed to speakerManager, whose
 * returned speaker id labels that slot's time-stamped runs. performCompleteDiarization checks the
 * settings, drives the chunk loop and sums the stage timings. processChunk does one chunk's three
 * stages, and timedSegments turns per-frame probabilities into segments. initialize must run
 * first; the public entry points throw notInitialized without models.
 */
#include "speech/diarization/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "speech/foundation/DiarizerError.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Chunk settings rounded to whole seconds, halves away from zero.
std::int64_t wholeSeconds(float seconds, const char* what) {
  // For example, 2.5 becomes 3 and 0.4 becomes 0. The finite check and the 1e6 bound keep the
  // int64 cast defined and the later multiply by the sample rate far from overflow.
  const float rounded = std::round(seconds);
  if (!std::isfinite(rounded) || std::fabs(rounded) > 1e6f) {
    throw DiarizerError::processingFailed(std::string(what) + " of " + shortestNumberText(seconds) +
                                          " s cannot be used");
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

// The database gets 1.2 and 0.8 times the base threshold, which is 0.84 and 0.56 for the default
// 0.7.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      config_(config) {}

std::shared_ptr<const platform::ml::MLModel> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

// Builds the extractor from the embedding model before the models are moved in.
void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  embeddingExtractor_ = std::make_shared<const EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

// Drops only the models; calls that check models_ then throw notInitialized until initialize runs
// again.
void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
  if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
  // The mask length is the second dimension of the model's declared segments output. A missing
  // output or shape throws instead of guessing a length.
  const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName();
  const auto it = outputs.find("segments");
  if (it == outputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.size() < 2 ||
      it->second.multiArrayConstraint->shape[1] < 1) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  const auto frames = static_cast<std::size_t>(it->second.multiArrayConstraint->shape[1]);
  // A whole-utterance mask; 10 frames is the least activity worth embedding.
  const auto embeddings = embeddingExtractor_->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime) {
  if (!models_) throw DiarizerError::notInitialized();
  // The models take 10 s of 16 kHz audio per chunk: other rates would be misread and
  // longer chunks cut short, so both are refused rather than losing audio silently.
  if (sampleRate != kSampleRate) {
    throw DiarizerError::processingFailed("Sample rate " + std::to_string(sampleRate) +
                                          " Hz is not supported; the diarizer takes 16000 Hz audio");
  }
  // The settings are rounded and range-checked on every call, because the config record validates
  // nothing.
  const std::int64_t chunkSeconds = wholeSeconds(config_.chunkDuration, "Chunk duration");
  const std::int64_t overlapSeconds = wholeSeconds(config_.chunkOverlap, "Chunk overlap");
  const std::int64_t chunkSize = sampleRate * chunkSeconds;
  const std::int64_t overlap = sampleRate * overlapSeconds;
  if (chunkSize <= 0 || chunkSize > kModelInputSamples) {
    throw DiarizerError::processingFailed("Chunk duration of " + std::to_string(chunkSeconds) +
                                          " s is not supported; it must be 1 to 10 s");
  }
  if (overlap < 0 || overlap >= chunkSize) {
    throw DiarizerError::processingFailed("Chunk overlap of " + std::to_string(overlapSeconds) +
                                          " s is not supported; it must be 0 s or more and less than the " +
                                          std::to_string(chunkSeconds) + " s chunks");
  }
  const std::int64_t step = chunkSize - overlap;

  std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 1)), 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings sums;
  const auto count = static_cast<std::int64_t>(samples.size());
  // Every start below the sample count gets a chunk, and the last chunk may be short. For example,
  // 25 s with 10 s chunks and 2 s overlap gives a step of 128000 samples, with chunks starting at
  // 0, 8 and 16 s, the last one 9 s long.
  for (std::int64_t chunkStart = 0; chunkStart < count; chunkStart += step) {
    const std::int64_t chunkEnd = std::min(chunkStart + chunkSize, count);
    const auto chunk =
        samples.subspan(static_cast<std::size_t>(chunkStart), static_cast<std::size_t>(chunkEnd - chunkStart));
    // Segment times are absolute: the chunk start in seconds plus the caller's atTime.
    const double offset = static_cast<double>(chunkStart) / static_cast<double>(sampleRate) + atTime;
    auto result = processChunk(chunk, offset, chunkSize, buffer);
    for (auto& s : result.segments) segments.push_back(std::move(s));
    sums.segmentation += result.timings.segmentation;
    sums.embedding += result.timings.embedding;
    sums.clustering += result.timings.clustering;
  }
  const auto postStart = Clock::now();
  const double postProcessing = secondsSince(postStart);

  DiarizationResult result(std::move(segments));
  // Debug output snapshots each speaker's current embedding as the database stands after all
  // chunks; the second timing field is passed as 0.
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager.speakerDatabase) database[id] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, sums.segmentation, sums.embedding,
                                     sums.clustering, postProcessing);
  }
  return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunk(std::span<const float> chunk, double chunkOffset,
                                                           std::int64_t chunkSize, std::vector<float>& buffer) {
  ChunkResult result;
  auto start = Clock::now();
  const auto size = static_cast<std::size_t>(chunkSize);
  if (buffer.size() != size) buffer.assign(size, 0.0f);
  // Zero-filling first makes the tail of a short last chunk silence rather than audio left over
  // from the previous chunk.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min(chunk.size(), size), buffer.begin());
  const std::span<const float> audio(buffer.data(), size);

  const auto segmentation =
      segmentationProcessor_.getSegments(audio, *models_->segmentationModel, kModelInputSamples).segments;
  result.timings.segmentation = secondsSince(start);

  start = Clock::now();
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();
  // Uses the first entry of the decoded segmentation, indexed frames[frame][slot] as per-slot
  // speech probabilities.
  const auto& frames = segmentation.front();
  const std::size_t frameCount = frames.size();
  const std::size_t slots = frames.front().size();
  // Each slot's mask keeps only frames where at most one slot speaks: overlapped
  // speech is left out of every embedding.
  std::vector<std::vector<float>> masks(slots, std::vector<float>(frameCount, 0.0f));
  std::vector<float> activities(slots, 0.0f);
  // A frame enters the masks only when the slot values sum below 2. [0.9, 0.8, 0.1] sums to 1.8
  // and is kept, while [0.9, 0.9, 0.3] sums to 2.1 and is zeroed for every slot. Activities sum
  // over all frames regardless.
  for (std::size_t f = 0; f < frameCount; ++f) {
    float active = 0;
    for (float v : frames[f]) active += v;
    for (std::size_t s = 0; s < slots; ++s) {
      if (active < 2) masks[s][f] = frames[f][s];
      activities[s] += frames[f][s];
    }
  }
  const auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, config_.minActiveFramesCount);
  result.timings.embedding = secondsSince(start);

  start = Clock::now();
  std::vector<std::string> speakerIds(slots);
  for (std::size_t s = 0; s < slots && s < embeddings.size(); ++s) {
    // A slot needs summed activity above minActiveFramesCount and an embedding that passes
    // validateEmbedding. Otherwise its id stays empty and timedSegments emits no run for it.
    if (activities[s] > config_.minActiveFramesCount && AudioValidation::validateEmbedding(embeddings[s])) {
      const auto speechDuration = static_cast<float>(activities[s] * kFrameStepSeconds);
      if (auto speaker = speakerManager.assignSpeaker(embeddings[s], speechDuration)) speakerIds[s] = speaker->id();
    }
  }
  result.timings.clustering = secondsSince(start);

  result.segments = timedSegments(segmentation, chunkOffset, embeddings, speakerIds, activities);
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::timedSegments(const DecodedSegmentation& segmentation,
                                                                double windowStart,
                                                                const std::vector<std::vector<float>>& embeddings,
                                                                const std::vector<std::string>& speakerIds,
                                                                const std::vector<float>& activities) const {
  const auto& frames = segmentation.front();
  const std::size_t frameCount = frames.size();
  const std::size_t slots = frames.front().size();
  const double chunkEnd = windowStart + static_cast<double>(frameCount) * kFrameStepSeconds;
  std::vector<TimedSpeakerSegment> segments;

  for (std::size_t s = 0; s < slots; ++s) {
    if (activities[s] < config_.minActiveFramesCount) continue;
    // When another slot is above 0.3, this slot's bar drops to 0.15; on its own it needs more than
    // 0.3.
    auto isActive = [&](std::size_t f) {
      bool otherSpeaks = false;
      for (std::size_t k = 0; k < slots; ++k) {
        if (k != s && frames[f][k] > 0.3f) otherSpeaks = true;
      }
      return otherSpeaks ? frames[f][s] > 0.15f : frames[f][s] > 0.3f;
    };
    auto closeRun = [&](double start, double end, std::size_t length) {
      if (speakerIds[s].empty() || s >= embeddings.size()) return;
      // The negated >= also drops a NaN duration.
      if (!(static_cast<float>(end - start) >= config_.minSpeechDuration)) return;
      const auto& embedding = embeddings[s];
      float sumOfSquares = 0;
      for (float v : embedding) sumOfSquares += v * v;
      // Whole-chunk activity per run frame, scaled by the embedding norm capped at 10: activity 50
      // over a 100-frame run with norm 5 gives 0.5 * 0.5 = 0.25.
      const float quality =
          activities[s] / static_cast<float>(length) * std::min(std::sqrt(sumOfSquares) / 10.0f, 1.0f);
      segments.emplace_back(speakerIds[s], embedding, static_cast<float>(start), static_cast<float>(end), quality);
    };
    std::optional<std::size_t> runStart;
    // A run opens at the first active frame and closes at the next inactive one, whose time is the
    // exclusive end; a run still open at the end closes at chunkEnd.
    for (std::size_t f = 0; f < frameCount; ++f) {
      if (isActive(f)) {
        if (!runStart) runStart = f;
      } else if (runStart) {
        closeRun(windowStart + static_cast<double>(*runStart) * kFrameStepSeconds,
                 windowStart + static_cast<double>(f) * kFrameStepSeconds, f - *runStart);
        runStart.reset();
      }
    }
    if (runStart) {
      closeRun(windowStart + static_cast<double>(*runStart) * kFrameStepSeconds, chunkEnd, frameCount - *runStart);
    }
  }
  // The stable sort orders segments by start while keeping slot order among equal starts.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
  return segments;
}

}  // namespace VoxLattice
