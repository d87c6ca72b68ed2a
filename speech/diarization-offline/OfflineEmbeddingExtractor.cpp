/*
 * Turns audio plus a stream of segmentation chunks into per-speaker embeddings with PLDA
 * projections. The constructor reads the FBANK and embedding model descriptions once to fix input
 * shapes, the embedding frame count and the batch limit. extractEmbeddings warms the models up,
 * then copies one window of audio per chunk and batches the windows through FBANK. For each
 * speaker slot of a chunk, the Run state builds a mask from the speaker weights, resamples it to
 * the embedding frame count, and runs the embedding model or reuses a cached embedding. Finished
 * records are then batched through the PLDA transform. Leftover FBANK windows must be flushed
 * before leftover PLDA records, because the FBANK flush adds PLDA work.
 */
#include "speech/diarization-offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>

#include "platform/log/SystemLog.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/WeightInterpolation.h"
#include "speech/foundation/ArrayAudioSampleSource.h"
#include "speech/foundation/NumberText.h"
#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

namespace VoxLattice {

namespace {

using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const AppLogger& profilingLogger() {
  static const AppLogger instance{"OfflineEmbedding"};
  return instance;
}

// Value for dimension `i` of a fallback shape. Past the end it repeats the last entry; an empty
// fallback gives 1.
std::int64_t fallbackValue(std::span<const std::int64_t> fallback, std::size_t i) {
  if (fallback.empty()) return 1;
  return i < fallback.size() ? fallback[i] : fallback.back();
}

// Copies a shape with every dimension raised to at least 1.
std::vector<std::int64_t> raised(std::span<const std::int64_t> values) {
  std::vector<std::int64_t> out(values.begin(), values.end());
  for (auto& v : out) v = std::max<std::int64_t>(v, 1);
  return out;
}

// Copies `count` values into a float32 array in row-major order of its shape, through
// its strides (padded rows stay padded).
void writeRowMajor(const MLMultiArray& array, const float* values, std::int64_t count) {
  const std::vector<std::int64_t>& shape = array.shape();
  const std::vector<std::int64_t>& strides = array.strides();
  if (shape.empty() || count <= 0) return;
  float* base = array.data<float>();
  const std::int64_t inner = shape.back();
  const std::int64_t innerStride = strides.back();
  if (inner <= 0) return;
  std::vector<std::int64_t> index(shape.size(), 0);
  // Example: shape [1,2,3] with strides [8,4,1] and count 5 writes 3 values at offsets 0..2, then
  // carries to the second row, offset 4, for the last 2. Callers cap count at the array's element
  // count, since the counter wraps to row 0 when every row is full.
  for (std::int64_t done = 0; done < count;) {
    std::int64_t offset = 0;
    // The offset of the current row comes from the outer indexes only. The inner position is added
    // per element with its own stride.
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) offset += index[d] * strides[d];
    const std::int64_t n = std::min(inner, count - done);
    for (std::int64_t j = 0; j < n; ++j) base[offset + j * innerStride] = values[done + j];
    done += n;
    // The next row of the outer dimensions.
    for (std::size_t d = shape.size() - 1; d-- > 0;) {
      // An odometer step: bump the innermost outer dimension and carry leftwards when it reaches
      // its size.
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

// Returns a pointer into `features`, which stays valid only while that map lives.
const platform::ml::MLFeatureDescription* findFeature(
    const std::map<std::string, platform::ml::MLFeatureDescription>& features, const std::string& name) {
  const auto it = features.find(name);
  return it == features.end() ? nullptr : &it->second;
}

// The chosen mask and embedding last computed for a speaker slot. The mask-similarity strategy
// compares against it to decide on reuse.
struct CachedSpeakerEmbedding {
  std::vector<float> mask;
  std::vector<float> embedding;
};

// Per-window data queued alongside each FBANK input. Both lists grow and clear together, so index
// i of the FBANK outputs belongs to infos[i].
struct OfflineChunkBatchInfo {
  std::int64_t chunkIndex;
  double chunkOffsetSeconds;
  double frameDuration;
  FrameMatrix speakerWeights;
};

// Walks `a`, so `b` must be at least as long. Reuse is decided only on masks of equal size.
float dot(std::span<const float> a, std::span<const float> b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// The state of one extraction run.
struct OfflineEmbeddingExtractor::Run {
  OfflineEmbeddingExtractor& extractor;
  // The same limit caps FBANK windows per batch and PLDA records per batch.
  const std::int64_t batchLimit;
  const bool similarity;
  const float threshold;
  std::vector<MLMultiArray> fbankInputs;
  std::vector<OfflineChunkBatchInfo> infos;
  std::vector<TimedEmbedding> pending;
  // Parallel to `pending`: the raw embeddings handed to the PLDA transform in one call.
  std::vector<std::vector<float>> pendingEmbeddings;
  // Keyed by speaker slot and cleared after every FBANK batch, so reuse only happens between
  // chunks of the same batch.
  std::map<std::int64_t, CachedSpeakerEmbedding> cache;
  std::vector<TimedEmbedding> result;
  // Reused for every chunk to avoid reallocating the speaker-major weight copy.
  std::vector<float> transposed;
  std::int64_t windows = 0, fbankBatches = 0, evaluatedSlots = 0, masksGenerated = 0, fallbackMasks = 0, emptyMasks = 0,
               skipped = 0, pldaBatches = 0, pldaEmbeddings = 0;
  double activeFrameSum = 0.0;
  Clock::duration fbankTotal{}, maskTotal{}, resampleTotal{}, embeddingTotal{}, pldaTotal{};

  explicit Run(OfflineEmbeddingExtractor& owner)
      : extractor(owner),
        batchLimit(owner.modelBatchLimit_),
        similarity(owner.config_.embedding.skipStrategy.kind == EmbeddingSkipStrategy::Kind::maskSimilarity),
        threshold(owner.config_.embedding.skipStrategy.threshold) {}

  // The FBANK time is counted per batch. The mismatch check guards the index pairing of outputs
  // and infos before any chunk is processed.
  void runFbankBatch() {
    const Clock::time_point start = Clock::now();
    const std::vector<MLMultiArray> outputs = extractor.runFbankBatch(fbankInputs);
    fbankTotal += Clock::now() - start;
    ++fbankBatches;
    if (outputs.size() != infos.size()) {
      throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                      std::to_string(outputs.size()) + " vs " +
                                                      std::to_string(infos.size()) + ")");
    }
    for (std::size_t i = 0; i < infos.size(); ++i) processChunk(infos[i], outputs[i]);
    // Dropped here so that no cached mask outlives its batch.
    if (similarity) cache.clear();
    fbankInputs.clear();
    infos.clear();
  }

  // Emits at most one record per speaker slot of the chunk. Slots with too little speech are
  // counted in emptyMasks and skipped.
  void processChunk(const OfflineChunkBatchInfo& info, const MLMultiArray& fbankFeatures) {
    const std::size_t F = info.speakerWeights.frameCount();
    if (F == 0) return;
    const auto S = static_cast<std::size_t>(info.speakerWeights.width);
    if (S == 0) return;
    const OfflineDiarizerConfig& config = extractor.config_;
    const double d = info.frameDuration;
    // Minimum clean frames for using the overlap-free mask. For example, 0.5 s at 0.02 s frames
    // needs ceil(25) = 25. A non-positive frame duration leaves it at 1, and the 1e15 cap keeps
    // the conversion in range.
    std::int64_t minimumFrames = 1;
    if (d > 0.0) {
      const double frames = std::ceil(config.embedding.minSegmentDurationSeconds / d);
      minimumFrames = frames >= 1.0 ? static_cast<std::int64_t>(std::min(frames, 1e15)) : 1;
    }
    const auto m = static_cast<float>(minimumFrames);

    // Speaker-major copy of the weights, and the overlap frames.
    transposed.assign(S * F, 0.0f);
    std::vector<char> overlap(F, 0);
    for (std::size_t f = 0; f < F; ++f) {
      const auto row = info.speakerWeights.frame(f);
      int active = 0;
      for (std::size_t s = 0; s < S; ++s) {
        transposed[s * F + f] = row[s];
        active += row[s] > 0.001f ? 1 : 0;
      }
      // A frame counts as overlap when excludeOverlap is set and at least two speakers have weight
      // above 0.001.
      overlap[f] = config.embedding.excludeOverlap && active >= 2 ? 1 : 0;
    }
    // Built lazily and shared by all slots of the chunk, since every slot has the same F.
    std::optional<WeightInterpolation::InterpolationCoefficients> coefficients;

    for (std::size_t s = 0; s < S; ++s) {
      ++evaluatedSlots;
      const Clock::time_point maskStart = Clock::now();
      const std::span<const float> mask(transposed.data() + s * F, F);
      float raw = 0.0f;
      for (const float w : mask) raw += w;
      // A slot with no weight, including a NaN sum, is skipped.
      if (!(raw > 0.0f)) {
        maskTotal += Clock::now() - maskStart;
        ++emptyMasks;
        continue;
      }
      std::vector<float> cleaned(mask.begin(), mask.end());
      for (std::size_t f = 0; f < F; ++f) {
        if (overlap[f]) cleaned[f] = 0.0f;
      }
      float clean = 0.0f;
      for (const float w : cleaned) clean += w;
      // Skipped if less than a fifth of the frames' worth of weight is left after removing
      // overlap. With F = 100 frames, a clean sum under 20 is dropped, not given the fallback.
      if (clean < 0.2f * static_cast<float>(F)) {
        maskTotal += Clock::now() - maskStart;
        ++emptyMasks;
        continue;
      }
      std::vector<float> chosen;
      float active;
      // If the clean weight falls short of the minimum frames, the raw mask with overlap is used
      // instead and counted as a fallback.
      if (clean >= m) {
        chosen = std::move(cleaned);
        active = clean;
      } else {
        chosen.assign(mask.begin(), mask.end());
        active = raw;
        ++fallbackMasks;
      }
      maskTotal += Clock::now() - maskStart;
      if (!(active > 0.0f)) {
        ++emptyMasks;
        continue;
      }

      const Clock::time_point resampleStart = Clock::now();
      const std::int64_t T = extractor.weightFrameCount_;
      std::vector<float> weights;
      // T is at least 1 from the constructor. Equal lengths are copied as they are, and other
      // lengths are interpolated to T frames.
      if (!chosen.empty() && T > 0) {
        if (static_cast<std::int64_t>(chosen.size()) == T) {
          weights = chosen;
        } else {
          if (!coefficients) coefficients.emplace(static_cast<std::int64_t>(chosen.size()), T);
          weights = coefficients->interpolate(chosen);
        }
      }
      const Clock::time_point resampleEnd = Clock::now();
      resampleTotal += resampleEnd - resampleStart;
      float weightSum = 0.0f;
      for (const float w : weights) weightSum += w;
      // An all-zero resampled mask yields no record.
      if (weights.empty() || !(weightSum > 0.0f)) {
        ++emptyMasks;
        continue;
      }

      std::vector<float> embedding;
      bool reused = false;
      if (similarity) {
        if (const auto entry = cache.find(static_cast<std::int64_t>(s)); entry != cache.end()) {
          const std::vector<float>& previous = entry->second.mask;
          bool reuse;
          // Cosine similarity between this mask and the slot's cached mask, taken before
          // resampling. At or above the threshold, the cached embedding is reused.
          const float denominator = std::sqrt(dot(chosen, chosen)) * std::sqrt(dot(previous, previous));
          if (previous.size() == chosen.size() && !chosen.empty() && denominator > 0.0f) {
            reuse = dot(chosen, previous) / denominator >= threshold;
          } else {
            // If the sizes differ or a norm is zero, reuse happens only when the threshold is not
            // positive.
            reuse = !(threshold > 0.0f);
          }
          if (reuse) {
            embedding = entry->second.embedding;
            reused = true;
            ++skipped;
          }
        }
      }
      if (!reused) {
        const MLMultiArray weightsArray = extractor.prepareWeightsInput(weights);
        embedding = extractor.runEmbeddingModel(fbankFeatures, weightsArray);
        // Timed from the end of resampling, so the cache lookup is included along with preparing
        // the weights and running the model.
        embeddingTotal += Clock::now() - resampleEnd;
        // Caches the mask used for the comparison, not the resampled weights.
        if (similarity) cache[static_cast<std::int64_t>(s)] = {chosen, embedding};
      }

      // The span runs from the first to the last frame with weight above 0.001. If no frame
      // passes, both ends are frame 0.
      std::int64_t startFrame = -1;
      std::int64_t endFrame = -1;
      for (std::size_t f = 0; f < chosen.size(); ++f) {
        if (chosen[f] > 0.001f) {
          if (startFrame < 0) startFrame = static_cast<std::int64_t>(f);
          endFrame = static_cast<std::int64_t>(f);
        }
      }
      if (startFrame < 0) startFrame = 0;
      if (endFrame < 0) endFrame = startFrame;

      ++masksGenerated;
      activeFrameSum += static_cast<double>(active);
      TimedEmbedding record;
      record.chunkIndex = info.chunkIndex;
      record.speakerIndex = static_cast<std::int64_t>(s);
      record.startFrame = startFrame;
      record.endFrame = endFrame;
      // The end time is exclusive of the last frame. Offset 10.0 s, d = 0.02 and frames 5..9 give
      // 10.1 to 10.2 s.
      record.startTime = info.chunkOffsetSeconds + d * static_cast<double>(startFrame);
      record.endTime = info.chunkOffsetSeconds + d * static_cast<double>(endFrame + 1);
      record.frameWeights = std::move(chosen);
      // Copied here because `embedding` is moved into pendingEmbeddings two lines below.
      record.embedding256 = embedding;
      pending.push_back(std::move(record));
      pendingEmbeddings.push_back(std::move(embedding));
      // PLDA runs as soon as a full batch is waiting, even in the middle of a chunk.
      if (static_cast<std::int64_t>(pending.size()) == batchLimit) runPldaBatch();
    }
  }

  void runPldaBatch() {
    const Clock::time_point start = Clock::now();
    std::vector<std::vector<double>> rows = extractor.pldaTransform_.transform(pendingEmbeddings);
    pldaTotal += Clock::now() - start;
    pldaEmbeddings += static_cast<std::int64_t>(rows.size());
    ++pldaBatches;
    // Counters are updated before this check, and records are moved into `result` only after it
    // passes.
    if (rows.size() != pending.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(pending.size()) + ", got " +
                                                      std::to_string(rows.size()) + ")");
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      pending[i].rho128 = std::move(rows[i]);
      result.push_back(std::move(pending[i]));
    }
    pending.clear();
    pendingEmbeddings.clear();
  }

  void logSummary() {
    const AppLogger& logger = extractor.logger_;
    if (masksGenerated == 0) {
      logger.debug("Embedding extractor produced no valid speaker masks");
    } else {
      logger.debug("Embedding masks generated: " + std::to_string(masksGenerated) +
                   " (meanActiveFrames=" + fixedNumberText(activeFrameSum / static_cast<double>(masksGenerated), 2) +
                   ", fallbackMasks=" + std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) +
                   ")");
    }
    if (windows > 0 || evaluatedSlots > 0 || pldaEmbeddings > 0) {
      // Average per item, or 0 when the count is zero, to avoid dividing by zero.
      const auto per = [](Clock::duration total, std::int64_t count) {
        return fixedNumberText(count > 0 ? milliseconds(total) / static_cast<double>(count) : 0.0, 3);
      };
      std::string line = "Embedding timings: fbankTotal=" + fixedNumberText(milliseconds(fbankTotal), 2) +
                         "ms (perWindow=" + per(fbankTotal, windows) +
                         "ms), maskPrepTotal=" + fixedNumberText(milliseconds(maskTotal), 2) +
                         "ms (perEval=" + per(maskTotal, evaluatedSlots) +
                         "ms), resampleTotal=" + fixedNumberText(milliseconds(resampleTotal), 2) +
                         "ms (perValid=" + per(resampleTotal, masksGenerated) +
                         "ms), embeddingTotal=" + fixedNumberText(milliseconds(embeddingTotal), 2) +
                         "ms (perValid=" + per(embeddingTotal, masksGenerated) +
                         "ms), pldaTotal=" + fixedNumberText(milliseconds(pldaTotal), 2) +
                         "ms (perValid=" + per(pldaTotal, masksGenerated) +
                         "ms), batches(fbank=" + std::to_string(fbankBatches) +
                         ", plda=" + std::to_string(pldaBatches) + ")";
      if (skipped > 0) line += ", skipped=" + std::to_string(skipped) + "/" + std::to_string(masksGenerated);
      logger.debug(line);
      // The same line is also written to standard error with a profiling prefix.
      emitProfileLog(line);
    }
  }
};

// Checks that both models expose the inputs and outputs the pipeline feeds, and derives concrete
// shapes from their constraints. Any missing feature is logged and thrown as processingFailed.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> fbankModel,
                                                     std::shared_ptr<const platform::ml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Throws, so no check runs past a failure.
  const auto fail = [this](const std::string& message) {
    logger_.error(message);
    throw OfflineDiarizationError::processingFailed(message);
  };
  const auto& fbank = fbankModel_->modelDescription();
  const auto& embedding = embeddingModel_->modelDescription();

  const auto* audio = findFeature(fbank.inputDescriptionsByName(), fbankInputName_);
  if (audio == nullptr || !audio->multiArrayConstraint) {
    fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  const std::int64_t W = std::max<std::int64_t>(config_.samplesPerWindow(), 1);
  // The number of audio samples copied per window: the model's last fixed dimension, never more
  // than one window (W) and at least 1.
  audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveElementCount(audio->multiArrayConstraint, W), W));
  // The fallback has the model's rank, at least 3, all ones except the sample count last. It fills
  // any flexible dimension of the FBANK input shape.
  std::vector<std::int64_t> audioFallback(
      static_cast<std::size_t>(std::max<std::int64_t>(3, dimensionHint(*audio->multiArrayConstraint))), 1);
  audioFallback.back() = audioSampleCount_;
  fbankInputShape_ = sanitizedShape(*audio->multiArrayConstraint, audioFallback);

  const auto* fbankOut = findFeature(fbank.outputDescriptionsByName(), fbankOutputName_);
  if (fbankOut == nullptr || fbankOut->type != MLFeatureType::multiArray) {
    fail("FBANK model missing `fbank_features` multiarray output");
  }
  const auto* features = findFeature(embedding.inputDescriptionsByName(), fbankFeatureName_);
  if (features == nullptr || features->type != MLFeatureType::multiArray) {
    fail("Embedding model missing `fbank_features` multiarray input");
  }
  const auto* weights = findFeature(embedding.inputDescriptionsByName(), weightInputName_);
  if (weights == nullptr || !weights->multiArrayConstraint) fail("Embedding model missing `weights` multiarray input");
  // Frames the embedding model takes for weights, falling back to 589 when the constraint fixes
  // none.
  weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights->multiArrayConstraint, 589));
  std::vector<std::int64_t> weightFallback(
      static_cast<std::size_t>(std::max<std::int64_t>(2, dimensionHint(*weights->multiArrayConstraint))), 1);
  weightFallback.back() = weightFrameCount_;
  weightInputShape_ = sanitizedShape(*weights->multiArrayConstraint, weightFallback);
  // The configured batch size is held to 1..32.
  modelBatchLimit_ = std::clamp<std::int64_t>(config_.embedding.batchSize, 1, 32);
  if (findFeature(embedding.outputDescriptionsByName(), embeddingOutputName_) == nullptr) {
    fail("Embedding model missing `embedding` multiarray output");
  }

  const auto joined = [](const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? "\u00d7" : "") + std::to_string(shape[i]);
    return text;
  };
  logger_.debug("Offline embedding configured with FBANK input " + fbankInputName_ + "[" + joined(fbankInputShape_) +
                "] \u2192 " + fbankOutputName_ + "; embedding consumes " + fbankFeatureName_ + " + " +
                weightInputName_ + "[" + joined(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName_);
}

// Uses the last dimension if fixed, otherwise the one before it. For example, [1,589,0] gives 589,
// and an absent or empty constraint gives the fallback.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<MLMultiArrayConstraint>& constraint,
                                                            std::int64_t fallback) {
  if (!constraint || constraint->shape.empty()) return fallback;
  const std::vector<std::int64_t>& shape = constraint->shape;
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

// Rank taken from the first enumerated shape, then the fixed shape, then the number of size
// ranges. It may be 0, and callers raise it.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const MLMultiArrayConstraint& constraint) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
  if (!constraint.shape.empty()) return static_cast<std::int64_t>(constraint.shape.size());
  return static_cast<std::int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

// Keeps fixed dimensions and replaces each one below 1 with the fallback at that index, at least
// 1.
std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(std::span<const std::int64_t> shape,
                                                                    std::span<const std::int64_t> fallback) {
  if (shape.empty()) return raised(fallback);
  std::vector<std::int64_t> out(shape.begin(), shape.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] < 1) out[i] = std::max<std::int64_t>(1, fallbackValue(fallback, i));
  }
  return out;
}

// Prefers the first enumerated shape, then the declared shape, then each range's minimum when at
// least 1, and finally the fallback alone.
std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(const MLMultiArrayConstraint& constraint,
                                                                    std::span<const std::int64_t> fallback) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
  if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (!ranges.empty()) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      out.push_back(std::max<std::int64_t>(1, ranges[i].min >= 1 ? ranges[i].min : fallbackValue(fallback, i)));
    }
    return out;
  }
  return raised(fallback);
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
  const std::string failure = platform::log::writeToStandardError("[Profiling] " + message + "\n");
  if (!failure.empty()) profilingLogger().warning("Failed to write profiling log: " + failure);
}

// Zero-filled first, so a window cut short by the end of the recording is padded with silence.
MLMultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer, std::int64_t length) {
  const MLMultiArray array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
  array.fill(0.0);
  // Copies no more than the model's sample count, the valid length, or the array's capacity.
  const std::int64_t k = std::min({audioSampleCount_, length, array.count()});
  if (k > 0) writeRowMajor(array, chunkPointer, k);
  return array;
}

MLMultiArray OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) {
  const MLMultiArray array = memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
  array.fill(0.0);
  // The same capping and zero padding as the audio input, applied to the resampled mask.
  const std::int64_t k = std::min({weightFrameCount_, static_cast<std::int64_t>(weights.size()), array.count()});
  if (k > 0) writeRowMajor(array, weights.data(), k);
  return array;
}

// One zero-copy provider per window, run as one batch. Each result must hold the FBANK output as a
// multiarray, in input order.
std::vector<MLMultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MLMultiArray>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<std::shared_ptr<const platform::ml::MLFeatureProvider>> providers;
  providers.reserve(audioArrays.size());
  for (const MLMultiArray& array : audioArrays) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{fbankInputName_, MLFeatureValue(array)}}));
  }
  const auto results = fbankModel_->predictions(platform::ml::MLArrayBatchProvider(std::move(providers)));
  if (results.count() != static_cast<std::int64_t>(audioArrays.size())) {
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.count()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  }
  std::vector<MLMultiArray> outputs;
  outputs.reserve(audioArrays.size());
  for (std::int64_t i = 0; i < results.count(); ++i) {
    const auto value = results.features(i).featureValue(fbankOutputName_);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) {
      throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName_ +
                                                      " output at batch index " + std::to_string(i));
    }
    outputs.push_back(std::move(*array));
  }
  return outputs;
}

// A batch of one, used by the warm-up.
MLMultiArray OfflineEmbeddingExtractor::runFbankModel(const MLMultiArray& audioArray) const {
  std::vector<MLMultiArray> outputs = runFbankBatch({audioArray});
  if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const MLMultiArray& fbankFeatures,
                                                                const MLMultiArray& weightsArray) const {
  const auto output = embeddingModel_->prediction(ZeroCopyDiarizerFeatureProvider(
      {{fbankFeatureName_, MLFeatureValue(fbankFeatures)}, {weightInputName_, MLFeatureValue(weightsArray)}}));
  const auto value = output.featureValue(embeddingOutputName_);
  const auto array = value ? value->multiArrayValue() : std::nullopt;
  if (!array) {
    throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName_ + " output");
  }
  // Read in row-major order through the strides, whatever the element type.
  std::vector<float> embedding(static_cast<std::size_t>(array->count()));
  // Fast path: a contiguous float32 output is copied directly.
  if (array->dataType() == MLMultiArrayDataType::float32 && array->isContiguous()) {
    std::copy_n(array->data<float>(), embedding.size(), embedding.begin());
  } else {
    for (std::size_t i = 0; i < embedding.size(); ++i) {
      embedding[i] = static_cast<float>(array->value(static_cast<std::int64_t>(i)));
    }
  }
  return embedding;
}

// Runs both models once on silence with all-zero weights. The caller only logs its errors.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() {
  const MLMultiArray audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
  audio.fill(0.0);
  const MLMultiArray features = runFbankModel(audio);
  const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
  runEmbeddingModel(features, prepareWeightsInput(zeros));
}

// Drains the stream one chunk at a time. Chunks without frames or without audio left are skipped,
// so no record is produced for them.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, platform::concurrency::Channel<SegmentationChunk>& segmentationStream) {
  const std::int64_t N = audioSource.sampleCount();
  const std::int64_t W = std::max<std::int64_t>(config_.samplesPerWindow(), 1);
  const double windowSeconds = config_.segmentation.windowDurationSeconds;
  const auto sampleRate = static_cast<double>(config_.segmentation.sampleRate);
  std::vector<float> buffer(static_cast<std::size_t>(W), 0.0f);
  Run run(*this);
  run.result.reserve(static_cast<std::size_t>(8 * std::max<std::int64_t>(config_.embedding.batchSize, 1)));

  try {
    performEmbeddingWarmup();
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
  }

  while (std::optional<SegmentationChunk> chunk = segmentationStream.next()) {
    const std::size_t F = chunk->speakerWeights.frameCount();
    if (F == 0) continue;
    // Without a frame duration, the window is split evenly across its frames.
    const double frameDuration =
        chunk->frameDuration > 0.0 ? chunk->frameDuration : windowSeconds / static_cast<double>(F);
    // A non-finite offset falls back to the window duration times the chunk index.
    const double start = std::isfinite(chunk->chunkOffsetSeconds)
                             ? chunk->chunkOffsetSeconds
                             : windowSeconds * static_cast<double>(chunk->chunkIndex);
    // Rounded half away from zero, then held to the recording (in double, so no value
    // overflows the conversion).
    const double first = std::clamp(std::round(start * sampleRate), 0.0, static_cast<double>(N));
    // std::clamp passes NaN through unchanged, so NaN is mapped to sample 0 here.
    const auto s = static_cast<std::int64_t>(std::isnan(first) ? 0.0 : first);
    // With a 16 kHz rate, a start of 2.5 s gives s = 40000. If W = 160000 and N = 100000, then e =
    // 100000 and only 60000 samples are treated as valid.
    const std::int64_t e = std::min(s + W, N);
    if (e - s <= 0) continue;
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    audioSource.copySamples(buffer.data(), s, W);
    run.fbankInputs.push_back(prepareFbankInput(buffer.data(), e - s));
    ++run.windows;
    // The weights are moved into the queued info, so the chunk is not used after this point.
    run.infos.push_back({chunk->chunkIndex, start, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<std::int64_t>(run.fbankInputs.size()) == run.batchLimit) run.runFbankBatch();
  }
  // The remaining FBANK windows go first, because processing them can add PLDA records.
  if (!run.fbankInputs.empty()) run.runFbankBatch();
  if (!run.pending.empty()) run.runPldaBatch();
  run.logSummary();
  return std::move(run.result);
}

// Wraps in-memory audio and a finished segmentation result as a source and a stream. The stream is
// filled and finished before the main overload drains it.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::span<const float> audio,
                                                                         const SegmentationOutput& segmentation) {
  const ArrayAudioSampleSource source(std::vector<float>(audio.begin(), audio.end()));
  platform::concurrency::Channel<SegmentationChunk> stream;
  for (std::int64_t c = 0; c < segmentation.numChunks; ++c) {
    const auto i = static_cast<std::size_t>(c);
    // Chunks without weights or frames are not queued.
    if (i >= segmentation.speakerWeights.size() || segmentation.speakerWeights[i].frameCount() == 0) continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = c;
    // A missing offset falls back to the chunk number times the window duration.
    chunk.chunkOffsetSeconds = i < segmentation.chunkOffsets.size()
                                   ? segmentation.chunkOffsets[i]
                                   : static_cast<double>(c) * config_.segmentation.windowDurationSeconds;
    chunk.frameDuration = segmentation.frameDuration;
    if (i < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[i];
    chunk.speakerWeights = segmentation.speakerWeights[i];
    stream.push(std::move(chunk));
  }
  // Marks the end of the stream, so the draining loop in the main overload stops after the last
  // chunk.
  stream.finish();
  return extractEmbeddings(source, stream);
}

}  // namespace VoxLattice
