/*
 * Runs whole-file speaker diarization. The manager loads and prewarms the models, deleting the
 * cached repo and loading once more when the first failure looks like a damaged cache. Each run
 * streams segmentation windows from one thread to embedding extraction on another through a
 * channel, then clusters the embeddings, rebuilds speaker turns and optionally writes the
 * embeddings to a file. process() validates the configuration and loads models on demand, then
 * copies both, so the run works on a fixed snapshot. The two threads share the channel, a
 * termination flag and per-stage result and error slots, all of which are read only after both
 * threads have joined.
 */
#include "speech/diarization-offline/OfflineDiarizerManager.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/concurrency/Channel.h"
#include "speech/diarization-offline/OfflineClusteringStage.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/OfflineEmbeddingExport.h"
#include "speech/diarization-offline/OfflineEmbeddingExtractor.h"
#include "speech/diarization-offline/OfflineReconstruction.h"
#include "speech/diarization-offline/OfflineSegmentationProcessor.h"
#include "speech/diarization-offline/PLDATransform.h"
#include "speech/foundation/ArrayAudioSampleSource.h"
#include "speech/foundation/AudioSourceFactory.h"
#include "speech/foundation/NumberText.h"
#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

namespace VoxLattice {

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional seconds for the timing logs and the returned
// timings.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether a load failed on cached files that are there but unusable (the parameter file
// unreadable as such); a load that failed for any other reason (the network, the hub)
// must leave a working cache alone.
bool damagedCache(const std::exception_ptr& error) {
  // Rethrows the stored exception only to test its type. A JSON error, or a diarization error of
  // kind processingFailed, counts as a damaged cache; every other exception, including the other
  // diarization kinds, does not.
  try {
    std::rethrow_exception(error);
  } catch (const nlohmann::json::exception&) {
    return true;
  } catch (const OfflineDiarizationError& e) {
    return e.kind() == OfflineDiarizationError::Kind::processingFailed;
  } catch (...) {
    return false;
  }
}

// Thrown from the chunk handler once the embedding stage has given up: the run ends with
// that stage's error, so segmentation stops at the next window instead of running every
// batch left in the recording for nothing.
struct ExtractionAbandoned {};

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Removes only the speaker-diarization folder under base. If the folder is missing, or the
// existence check fails (reported into the error code rather than thrown), nothing is removed.
void OfflineDiarizerManager::purgeDiarizerRepo(const std::filesystem::path& base) const {
  const std::filesystem::path folder = base / "speaker-diarization";
  std::error_code error;
  if (std::filesystem::exists(folder, error)) std::filesystem::remove_all(folder);  // throws on failure
}

// A load that throws leaves models_ unchanged. The models are stored before prewarming, and
// prewarm failures are only logged, so a loaded set is kept even when prewarming fails.
OfflineDiarizerModels OfflineDiarizerManager::loadAndWarm(const std::filesystem::path& base) {
  OfflineDiarizerModels models = OfflineDiarizerModels::load(base);
  models_ = models;
  logger_.info("Offline diarizer models initialized");
  prewarmModelsIfNeeded(models);
  return models;
}

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           bool forceRedownload) {
  // Models that are already loaded are kept unless a redownload is forced, so calling this again
  // reloads only when asked.
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  // Made absolute and normalized so that the purge, both loads and the log lines all name one
  // fixed path.
  const std::filesystem::path base =
      std::filesystem::absolute(directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory())
          .lexically_normal();
  // A forced reload starts from an empty repo folder. Failing to remove it is only logged, and the
  // load below is still tried.
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
    }
  }
  try {
    loadAndWarm(base);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (const std::exception& error) {
    logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
    // Only a damaged cache is worth purging and retrying. A network or hub failure is rethrown
    // with the cache left in place.
    if (!damagedCache(std::current_exception())) throw;
  }
  logger_.info("Attempting fallback download and compilation");
  try {
    // A purge failure here is logged too, and the second load runs over whatever remains.
    purgeDiarizerRepo(base);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
  }
  try {
    const OfflineDiarizerModels models = loadAndWarm(base);
    logger_.info("Fallback download + compile completed in " + fixedNumberText(models.compilationDuration, 2) +
                 "s at " + base.string());
  } catch (const std::exception& error) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
    // The second failure ends the call; no further attempt is made.
    throw;
  }
}

// Each part is timed and prewarmed on its own. A failure only logs at debug level, so prewarming
// never makes loading fail, and the embedding stack is tried even after the segmentation prewarm
// failed.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  Clock::time_point start = Clock::now();
  try {
    prewarmSegmentationModel(*models.segmentationModel);
    logger_.debug("Segmentation model prewarmed in " + fixedNumberText(seconds(Clock::now() - start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
  }
  start = Clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug("Embedding stack prewarmed in " + fixedNumberText(seconds(Clock::now() - start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
  }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const platform::ml::MLModel& model) const {
  const std::int64_t W = config_.samplesPerWindow();
  // Runs one prediction on a [1, 1, W] float32 input, with W taken from the configured window; the
  // output is discarded.
  platform::ml::MLMultiArray audio({1, 1, W}, platform::ml::MLMultiArrayDataType::float32);
  model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", platform::ml::MLFeatureValue(audio)}}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const std::int64_t W = config_.samplesPerWindow();
  OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
  SegmentationOutput window;
  // A minimal window of one chunk, one frame and one speaker at full weight, so extraction has
  // exactly one mask to embed.
  window.logProbs = {FrameMatrix(1, {0.0f})};
  window.speakerWeights = {FrameMatrix(1, {1.0f})};
  window.numChunks = 1;
  window.numFrames = 1;
  window.numSpeakers = 1;
  window.chunkOffsets = {0.0};
  // The single frame spans the whole window and is held to at least 1 ms.
  window.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  // The audio is W zeros, kept to at least one sample even when the window count is 0.
  extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(W, 1)), 0.0f), window);
}

DiarizationResult OfflineDiarizerManager::process(std::span<const float> audio,
                                                  const ProgressCallback& progressCallback) {
  // The span is copied into an owned sample source. With no file to load, the loading time is
  // reported as 0.
  return process(ArrayAudioSampleSource(std::vector<float>(audio.begin(), audio.end())), 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile,
                                                  const ProgressCallback& progressCallback) {
  auto loaded = AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(config_.segmentation.sampleRate));
  // The temporary sample file goes whether the run returns or throws.
  struct Cleanup {
    // The destructor runs when process() leaves by return or by exception, after the inner run has
    // finished reading the source.
    const DiskBackedAudioSampleSource& source;
    ~Cleanup() { source.cleanup(); }
  } cleanup{loaded.source};
  return process(loaded.source, loaded.loadDuration, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
  // Validation comes before any model loading, so a bad configuration fails without loading
  // anything.
  config_.validate();
  if (!models_) prepareModels();
  // Reached only if preparing returned without storing models.
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const OfflineDiarizerModels models = *models_;
  const OfflineDiarizerConfig config = config_;
  // An export that cannot be written is known before an hour of work, not after it.
  if (config.export_.embeddingsPath) OfflineEmbeddingExport::checkFolder(*config.export_.embeddingsPath);

  const Clock::time_point runStart = Clock::now();
  const std::int64_t N = audioSource.sampleCount();
  const std::int64_t step = config.samplesPerStep();
  // Ceiling division of the sample count by the hop, kept at least 1, used only as the progress
  // total. For example, 480000 samples with a 32000 hop give 15 chunks, and empty audio gives 1.
  const std::int64_t totalChunks = std::max<std::int64_t>(1, (N + step - 1) / step);

  platform::concurrency::Channel<SegmentationChunk> stream;
  std::atomic<bool> streamEnded{false};
  // During segmentation, only the extractor's cancel ends the stream, so a set flag tells the
  // segmenter that extraction has already failed.
  stream.onTermination([&] { streamEnded = true; });
  SegmentationOutput segmentation;
  double segmentationSeconds = 0.0;
  std::exception_ptr segmentationError;
  std::vector<TimedEmbedding> embeddings;
  double extractionSeconds = 0.0;
  std::exception_ptr extractionError;
  {
    // The segmenter produces windows while the extractor consumes them. Both jthreads join at the
    // closing brace, so every variable they capture by reference is read only after both have
    // stopped.
    std::jthread segmenter([&] {
      const Clock::time_point start = Clock::now();
      try {
        OfflineSegmentationProcessor processor;
        segmentation =
            processor.process(audioSource, *models.segmentationModel, config, [&](const SegmentationChunk& chunk) {
              // Only the consumer ends the stream while segmentation runs, and only when it
              // failed: no progress is reported after that, and no further window is made.
              if (streamEnded) throw ExtractionAbandoned{};
              if (progressCallback) progressCallback(chunk.chunkIndex + 1, totalChunks);
              // A push that returns false is treated like a set flag: the segmenter stops without
              // recording an error of its own.
              if (!stream.push(chunk)) throw ExtractionAbandoned{};
              return SegmentationChunkContinuation::proceed;
            });
        // Ends the stream normally once the last window has been pushed.
        stream.finish();
        segmentationSeconds = seconds(Clock::now() - start);
      } catch (const ExtractionAbandoned&) {
        // The extraction's error, already kept, is the run's.
      } catch (...) {
        segmentationError = std::current_exception();
        // The stream is ended with the segmentation error, which is also kept for the rethrow
        // after the join.
        stream.finish(segmentationError);
      }
    });
    std::jthread extractor([&] {
      try {
        OfflineEmbeddingExtractor embeddingExtractor(models.fbankModel, models.embeddingModel,
                                                     PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
        const Clock::time_point start = Clock::now();
        embeddings = embeddingExtractor.extractEmbeddings(audioSource, stream);
        extractionSeconds = seconds(Clock::now() - start);
      } catch (...) {
        extractionError = std::current_exception();
        stream.cancel();  // segmentation stops at its next window
      }
    });
  }
  // Checked first, so when both stages failed, the segmentation error is the one thrown.
  if (segmentationError) std::rethrow_exception(segmentationError);
  if (extractionError) std::rethrow_exception(extractionError);

  logger_.debug("Segmentation completed in " + shortestNumberText(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                shortestNumberText(extractionSeconds) + "s (async)");
  const PLDATransform vbxTransform(models.pldaRhoModel, models.pldaPsi);
  // No embedding from the whole recording ends the run before clustering.
  if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  const Clock::time_point clusteringStart = Clock::now();
  const OfflineClusteringStage::Result clusters =
      OfflineClusteringStage::run(segmentation, embeddings, vbxTransform.phiParameters(), config);
  const std::vector<std::int64_t>& assignments = clusters.assignments;
  const std::vector<std::vector<double>>& centroids = clusters.centroids;
  const auto& chunkAssignments = clusters.chunkAssignments;
  logger_.debug("Clustering will use " + std::to_string(clusters.trainingCount) + "/" +
                std::to_string(embeddings.size()) + " embeddings (NaN filtered)");
  const double clusteringSeconds = seconds(Clock::now() - clusteringStart);
  // A std::map keeps the ids in ascending order, so the log reads, for example, "[0: 12, 1: 7]".
  std::map<std::int64_t, std::size_t> histogram;
  for (const std::int64_t id : assignments) ++histogram[id];
  std::string histogramText = "[";
  for (const auto& [id, count] : histogram) {
    // The text holds only "[" until the first entry is added, so the separator goes before every
    // entry but the first.
    if (histogramText.size() > 1) histogramText += ", ";
    histogramText += std::to_string(id) + ": " + std::to_string(count);
  }
  logger_.debug("Clustering completed in " + shortestNumberText(clusteringSeconds) + "s with " +
                std::to_string(centroids.size()) + " centroids (assignment histogram: " + histogramText + "])");

  const OfflineReconstruction reconstruction(config);
  std::vector<TimedSpeakerSegment> segments = reconstruction.buildSegments(segmentation, chunkAssignments, centroids);
  auto database = reconstruction.buildSpeakerDatabase(segments);

  if (config.export_.embeddingsPath) {
    // The result is worth more than the optional file: a failed write is reported, and
    // the run still returns.
    try {
      // Only OfflineDiarizationError is caught and logged here; any other exception from the
      // export still ends the run.
      OfflineEmbeddingExport::exportEmbeddings(embeddings, assignments, *config.export_.embeddingsPath);
    } catch (const OfflineDiarizationError& error) {
      logger_.error(error.what());
    }
  }

  const double total = seconds(Clock::now() - runStart);
  // Post-processing time is what remains of the total after the three timed stages. Segmentation
  // and extraction overlap in time, so subtracting both can go below zero, and the negated test
  // below also turns NaN into 0.
  double post = total - segmentationSeconds - extractionSeconds - clusteringSeconds;
  if (!(post >= 0.0)) post = 0.0;
  return DiarizationResult(std::move(segments), std::move(database),
                           PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                           extractionSeconds, clusteringSeconds, post));
}

}  // namespace VoxLattice
