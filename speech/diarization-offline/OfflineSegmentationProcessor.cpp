/*
 * Runs a segmentation model over audio in overlapping windows of W samples, one every S samples,
 * and turns its per-frame class scores into a SegmentationOutput. process first tries one warmup
 * prediction on a zero window. Then, for each batch of windows, it fills a pooled input array,
 * calls the model and finds a float32 score output. For every frame it stores log-probabilities
 * and 0/1 weights of the local speakers of the highest-scoring powerset class. Each finished chunk
 * is appended to the output and offered to the optional handler, and frame statistics and timings
 * are logged at the end.
 */
#include "speech/diarization-offline/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "platform/log/SystemLog.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization/VDSPOperations.h"
#include "speech/foundation/NumberText.h"
#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

namespace VoxLattice {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Local speakers of each powerset class.
constexpr std::array<std::array<bool, 3>, 8> kPowerset = {{{false, false, false},
                                                           {true, false, false},
                                                           {false, true, false},
                                                           {false, false, true},
                                                           {true, true, false},
                                                           {true, false, true},
                                                           {false, true, true},
                                                           {true, true, true}}};
// Cumulative cut-offs: a speech frame whose winning probability is 0.96 is counted under 0.5, 0.7,
// 0.8, 0.9 and 0.95.
constexpr std::array<double, 9> kHistogramThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

// Formats values as "[a, b, c]" for debug lines and error messages.
std::string listText(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Created on first use and shared by every processor; it reports failed profiling writes.
const AppLogger& profilingLogger() {
  static const AppLogger instance{"OfflineSegmentation"};
  return instance;
}

// The frame statistics behind the run's summary lines.
struct Diagnostics {
  // Frames per winning class, for classes 0 to 7 only.
  std::array<std::int64_t, 8> classCounts{};
  // Per class, the probability summed over all frames, used to report the mean non-speech
  // probability.
  std::array<double, 8> classProbabilitySums{};
  // Frames whose winning class contains at least one speaker.
  std::int64_t speechFrames = 0;
  // Frames whose probability of not being empty reaches the onset threshold, regardless of the
  // winning class.
  std::int64_t maskSpeechFrames = 0;
  // The minimum and maximum start at opposite ends, so the first speech frame sets both.
  double winningMin = 1.0;
  double winningMax = 0.0;
  double winningSum = 0.0;
  std::array<std::int64_t, 9> histogram{};
  double emptyOnSpeechSum = 0.0;
};

}  // namespace

// Warmup and batch inputs all come from this buffer pool, looked up by a name that encodes their
// shape.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Writes straight to standard error with a "[Profiling]" prefix; a non-empty return is an error
// text, which is logged as a warning instead of thrown.
void OfflineSegmentationProcessor::emitProfileLog(const std::string& message) {
  const std::string failure = platform::log::writeToStandardError("[Profiling] " + message + "\n");
  if (!failure.empty()) profilingLogger().warning("Failed to write profiling log: " + failure);
}

// The prediction result is discarded. The buffer name includes W, so this buffer is kept apart
// from batch buffers, and any exception reaches process, which logs it and goes on.
void OfflineSegmentationProcessor::performWarmup(const platform::ml::MLModel& model, std::int64_t windowSamples) {
  const std::vector<std::int64_t> shape{1, 1, windowSamples};
  MLMultiArray input = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                                         shape, MLMultiArrayDataType::float32);
  input.fill(0.0);
  model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}));
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::ml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) {
  const std::int64_t N = audioSource.sampleCount();
  // Empty audio is reported as no speech, not as an empty output.
  if (N < 1) throw OfflineDiarizationError::noSpeechDetected();
  const std::int64_t W = config.samplesPerWindow();
  const std::int64_t S = config.samplesPerStep();
  if (W < 1) throw OfflineDiarizationError::invalidConfiguration("samplesPerWindow must be positive");
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(W) + ", stepSize=" + std::to_string(S) +
                ", totalSamples=" + std::to_string(N));

  try {
    performWarmup(segmentationModel, W);
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
  }

  // Ceiling division: with N = 100 and S = 30 there are 4 windows, starting at 0, 30, 60 and 90;
  // the last reads 10 samples and is zero after them.
  const std::int64_t windows = (N + S - 1) / S;  // every k with k * S < N
  if (windows < 1) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");

  // Used only to turn window starts in samples into offsets in seconds.
  const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
  const float onset = config.segmentation.speechOnsetThreshold;
  SegmentationOutput output;
  output.numSpeakers = kLocalSpeakers;
  Diagnostics stats;
  // Once the handler asks to stop, it is not called again, but every window is still processed and
  // stored in the output.
  bool handlerStopped = false;
  // Holds the current window and survives across windows and batches, so overlapping samples are
  // moved rather than read again.
  std::vector<float> buffer(static_cast<std::size_t>(W), 0.0f);
  // -1 means no window has been read yet, so the first window always takes the full read.
  std::int64_t previousStart = -1;
  Clock::duration prepareTotal{};
  Clock::duration predictionTotal{};
  std::int64_t windowsSent = 0;
  std::vector<float> scores;
  std::vector<float> logRow;
  double frameDuration = 0.0;

  for (std::int64_t batchStart = 0; batchStart < windows; batchStart += kMaxBatchWindows) {
    // The last batch may be smaller; n is part of the buffer name, so the pool hands back an array
    // of that shape.
    const std::int64_t n = std::min(kMaxBatchWindows, windows - batchStart);
    const Clock::time_point prepareStart = Clock::now();
    const std::vector<std::int64_t> shape{n, 1, W};
    MLMultiArray input =
        memoryOptimizer_->getPooledBuffer("offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(W),
                                          shape, MLMultiArrayDataType::float32);
    // Rows go through the array's strides: the pool pads the innermost dimension to a
    // multiple of 16, so a window length that is not one leaves a gap after each row.
    float* base = input.data<float>();
    // The row stride can exceed W when rows are padded, so row i starts at base + i * rowStride,
    // not at i * W.
    const std::int64_t rowStride = input.strides()[0];
    const std::int64_t sampleStride = input.strides()[2];
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t start = (batchStart + i) * S;
      // Example with W = 10 and S = 4: the previous window held samples 0 to 9; the window at 4
      // moves 4 to 9 to the front, zeroes the last 4 slots and reads samples 10 to 13, or fewer or
      // none near the end.
      if (S < W && previousStart >= 0 && start == previousStart + S) {
        // Only S new samples: the overlap moves to the front.
        std::copy(buffer.begin() + S, buffer.end(), buffer.begin());
        std::fill(buffer.end() - S, buffer.end(), 0.0f);
        const std::int64_t from = start + W - S;
        if (from < N) audioSource.copySamples(buffer.data() + (W - S), from, std::min(S, N - from));
      } else {
        // The first window, or steps no shorter than the window, are read afresh, with zeros past
        // the end of the audio.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const std::int64_t count = std::min(W, N - start);
        if (count > 0) audioSource.copySamples(buffer.data(), start, count);
      }
      previousStart = start;
      float* row = base + i * rowStride;
      // A contiguous row is copied in one pass; otherwise each sample is written at its stride.
      if (sampleStride == 1) {
        std::copy(buffer.begin(), buffer.end(), row);
      } else {
        for (std::int64_t j = 0; j < W; ++j) row[j * sampleStride] = buffer[static_cast<std::size_t>(j)];
      }
    }
    // Preparation time covers only buffer filling, and prediction time is measured on its own.
    prepareTotal += Clock::now() - prepareStart;

    const Clock::time_point predictionStart = Clock::now();
    const auto result =
        segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}));
    predictionTotal += Clock::now() - predictionStart;
    windowsSent += n;

    std::string name;
    std::optional<MLMultiArray> scoresArray;
    // "segments" is preferred, then "log_probs"; a feature with either name that is not a
    // multi-array is passed over.
    for (const char* preferred : {"segments", "log_probs"}) {
      if (const auto value = result.featureValue(preferred)) {
        if ((scoresArray = value->multiArrayValue())) {
          name = preferred;
          break;
        }
      }
    }
    // The fallback takes the first multi-array in featureNames order, and the loop runs on to list
    // every name for the error message.
    if (!scoresArray) {
      std::string available = "[";
      for (const std::string& feature : result.featureNames()) {
        if (!scoresArray) {
          if (const auto value = result.featureValue(feature)) {
            if ((scoresArray = value->multiArrayValue())) name = feature;
          }
        }
        if (available.size() > 1) available += ", ";
        available += "\"" + feature + "\"";
      }
      if (!scoresArray) {
        throw OfflineDiarizationError::processingFailed(
            "Segmentation model missing expected multiarray output. Available: " + available + "]");
      }
    }
    const std::vector<std::int64_t>& dims = scoresArray->shape();
    if (dims.size() != 2 && dims.size() != 3) {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + listText(dims));
    }
    // Accepts [B, F, C] or [F, C]; a 2-D output counts as one window, so it passes only for a
    // batch of one.
    const std::int64_t B = dims.size() == 3 ? dims[0] : 1;
    const std::int64_t F = dims[dims.size() - 2];
    const std::int64_t C = dims[dims.size() - 1];
    // The scores are read through the array's strides, and only what is there: every
    // window sent needs its row of F frames of C classes.
    if (scoresArray->dataType() != MLMultiArrayDataType::float32) {
      throw OfflineDiarizationError::processingFailed("Segmentation output " + name + " is " +
                                                      scoresArray->description() + ", expected float32");
    }
    // The output needs at least one row per window sent, and at least one frame and one class.
    if (B < n || F < 1 || C < 1) {
      throw OfflineDiarizationError::processingFailed("Segmentation output " + name + " of shape " + listText(dims) +
                                                      " does not cover " + std::to_string(n) + " windows");
    }
    // More than 8 classes is logged but not fatal: a winning index above 7 maps to class 7, and
    // statistics cover the first 8 classes.
    if (C > static_cast<std::int64_t>(kPowerset.size())) {
      logger_.error("Segmentation model returned " + std::to_string(C) + " classes but only " +
                    std::to_string(kPowerset.size()) + " powerset entries available");
    }
    const std::vector<std::int64_t>& strides = scoresArray->strides();
    // With a 2-D output the batch stride is 0, so window 0 reads the only row.
    const std::int64_t batchStride = dims.size() == 3 ? strides[0] : 0;
    const std::int64_t frameStride = strides[strides.size() - 2];
    const std::int64_t classStride = strides[strides.size() - 1];
    const float* values = scoresArray->data<float>();
    // For example, a 10 s window with 589 model frames gives about 0.017 s per frame; this is set
    // again for every batch, and the output keeps the last value.
    frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(F);
    output.numFrames = F;
    output.frameDuration = frameDuration;
    scores.resize(static_cast<std::size_t>(C));
    logRow.resize(static_cast<std::size_t>(C));

    for (std::int64_t b = 0; b < n; ++b) {
      const std::int64_t chunkIndex = batchStart + b;
      SegmentationChunk chunk;
      chunk.chunkIndex = chunkIndex;
      // Offset of the window's first sample: window 3 with S = 16000 at 16000 Hz starts at 3.0 s.
      chunk.chunkOffsetSeconds = static_cast<double>(chunkIndex * S) / sampleRate;
      chunk.frameDuration = frameDuration;
      chunk.logProbs = FrameMatrix(C, std::vector<float>(static_cast<std::size_t>(F * C)));
      chunk.speakerWeights =
          FrameMatrix(kLocalSpeakers, std::vector<float>(static_cast<std::size_t>(F * kLocalSpeakers)));
      for (std::int64_t f = 0; f < F; ++f) {
        const float* frame = values + b * batchStride + f * frameStride;
        // Argmax over classes: strict > keeps the lowest index on ties, and if no score rises
        // above the starting value, k stays 0, the empty class.
        float best = -3.4028235e38f;
        std::int64_t k = 0;
        for (std::int64_t c = 0; c < C; ++c) {
          scores[static_cast<std::size_t>(c)] = frame[c * classStride];
          if (scores[static_cast<std::size_t>(c)] > best) {
            best = scores[static_cast<std::size_t>(c)];
            k = c;
          }
        }
        // Subtracting l from every score normalises the row in log space, so exp of the stored
        // values is a class probability.
        const float l = VDSPOperations::logSumExp(scores);
        std::span<float> logProbs = chunk.logProbs.frame(static_cast<std::size_t>(f));
        for (std::int64_t c = 0; c < C; ++c)
          logProbs[static_cast<std::size_t>(c)] = scores[static_cast<std::size_t>(c)] - l;

        // A hard decision: only the winning class's powerset entry sets the weights, so each
        // weight is exactly 0 or 1.
        const auto& speakers = kPowerset[static_cast<std::size_t>(std::min<std::int64_t>(k, 7))];
        std::span<float> weights = chunk.speakerWeights.frame(static_cast<std::size_t>(f));
        bool speech = false;
        for (std::size_t s = 0; s < 3; ++s) {
          weights[s] = speakers[s] ? 1.0f : 0.0f;
          speech = speech || speakers[s];
        }

        if (k < 8) ++stats.classCounts[static_cast<std::size_t>(k)];
        for (std::int64_t c = 0; c < std::min<std::int64_t>(C, 8); ++c) {
          stats.classProbabilitySums[static_cast<std::size_t>(c)] += std::exp(logProbs[static_cast<std::size_t>(c)]);
        }
        // The empty class's probability feeds both the mask count and the empty-on-speech average.
        const double empty = std::exp(static_cast<double>(logProbs[0]));
        if (speech) {
          // The winning class's probability, gathered only on speech frames.
          const double p =
              std::exp(static_cast<double>(logProbs[static_cast<std::size_t>(std::min<std::int64_t>(k, 7))]));
          ++stats.speechFrames;
          stats.winningMin = std::min(stats.winningMin, p);
          stats.winningMax = std::max(stats.winningMax, p);
          stats.winningSum += p;
          for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t) {
            if (p >= kHistogramThresholds[t]) ++stats.histogram[t];
          }
          stats.emptyOnSpeechSum += empty;
        }
        // With onset 0.5, an empty-class probability of 0.3 gives 0.7 and counts, even when the
        // winning class is empty.
        if (std::clamp(1.0 - empty, 0.0, 1.0) >= static_cast<double>(onset)) ++stats.maskSpeechFrames;
      }

      // The output gets copies of the chunk's matrices, because the chunk itself is then handed to
      // the handler.
      output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
      output.logProbs.push_back(chunk.logProbs);
      output.speakerWeights.push_back(chunk.speakerWeights);
      ++output.numChunks;
      // Debug counts of active frames per local speaker in the first window; the weights are 0 or
      // 1, so with an onset in (0, 1] this counts the frames where each speaker is active.
      if (chunkIndex == 0) {
        std::vector<std::int64_t> counts(kLocalSpeakers, 0);
        for (std::size_t f = 0; f < chunk.speakerWeights.frameCount(); ++f) {
          const auto w = chunk.speakerWeights.frame(f);
          for (std::size_t s = 0; s < w.size(); ++s) counts[s] += w[s] >= onset ? 1 : 0;
        }
        logger_.debug("Chunk 0 speaker frame counts: " + listText(counts));
      }
      if (chunkHandler && !handlerStopped) {
        handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
      }
    }
  }

  // total covers only frames whose winning class is below 8; the speech ratio is the share not in
  // class 0.
  std::int64_t total = 0;
  for (const std::int64_t count : stats.classCounts) total += count;
  if (total > 0) {
    const auto t = static_cast<double>(total);
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(total - stats.classCounts[0]) +
                  " totalFrames=" + std::to_string(total) +
                  " speechRatio=" + fixedNumberText(static_cast<double>(total - stats.classCounts[0]) / t, 3) +
                  " avgNonSpeechProb=" + fixedNumberText(stats.classProbabilitySums[0] / t, 3));
  }
  // Uses the frame count of the last batch for every chunk.
  const std::int64_t frames = output.numFrames * output.numChunks;
  if (frames > 0) {
    logger_.debug(
        "Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " + std::to_string(frames) +
        " (ratio=" + fixedNumberText(static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(frames), 3) +
        ", speechSeconds\u2248" + fixedNumberText(static_cast<double>(stats.maskSpeechFrames) * frameDuration, 1) +
        "s)");
  }
  if (stats.speechFrames > 0) {
    const auto s = static_cast<double>(stats.speechFrames);
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                  ", avg=" + fixedNumberText(stats.winningSum / s, 3) +
                  ", min=" + fixedNumberText(stats.winningMin, 3) + ", max=" + fixedNumberText(stats.winningMax, 3));
    std::string distribution;
    for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t) {
      if (t > 0) distribution += ", ";
      distribution += "\u2265" + fixedNumberText(kHistogramThresholds[t], 3) + ":" + std::to_string(stats.histogram[t]);
    }
    logger_.debug("Winning probability distribution " + distribution);
    logger_.debug("Empty-class probability on speech frames: avg=" + fixedNumberText(stats.emptyOnSpeechSum / s, 3));
  }
  // The timing line also goes to standard error through emitProfileLog.
  if (windowsSent > 0) {
    const double prepare = milliseconds(prepareTotal);
    const double predict = milliseconds(predictionTotal);
    const auto w = static_cast<double>(windowsSent);
    const std::string line = "Segmentation timings: windows=" + std::to_string(windowsSent) +
                             " prepareTotal=" + fixedNumberText(prepare, 2) +
                             "ms (perWindow=" + fixedNumberText(prepare / w, 4) +
                             "ms) predictionTotal=" + fixedNumberText(predict, 2) +
                             "ms (perWindow=" + fixedNumberText(predict / w, 4) + "ms)";
    logger_.debug(line);
    emitProfileLog(line);
  }
  return output;
}

}  // namespace VoxLattice
