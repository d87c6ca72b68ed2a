#pragma once
// The Sortformer main model (pre-encoder, encoder and speaker head in one network) with
// its six input arrays, allocated once for the configuration's shapes and refilled for
// every chunk. One step: the chunk's log-mel frames plus the current FIFO and speaker
// cache in, speaker probabilities and the chunk's pre-encoder embeddings out.
//
//   auto models = SortformerModels::load(config, "/models/Sortformer_v2.1.mlmodelc");
//   auto cached = SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1());
//   auto out = models.runMainModel(chunk, 104, state.spkcache, state.spkcacheLength,
//                                  state.fifo, state.fifoLength, config);
//
// Model contract (C = chunkMelFrames, M = melFeatures, D = preEncoderDims):
//   inputs  "chunk" float32 [1, C, M], "chunk_lengths" int32 [1] (valid mel frames),
//           "spkcache" float32 [1, spkcacheLen, D], "spkcache_lengths" int32 [1],
//           "fifo" float32 [1, fifoLen, D], "fifo_lengths" int32 [1] (valid rows);
//   outputs "speaker_preds(_out)" float32, rows of numSpeakers: the valid cache rows, the
//           valid FIFO rows, then the chunk's rows; "chunk_pre_encoder_lengths(_out)"
//           int32, its first value the chunk's valid embedding rows;
//           "chunk_pre_encoder_embs(_out)" float32 (float16 accepted for "_out"), rows
//           of D. The "_out" names are read first.
//
// Copies share the model and the input arrays: one step at a time per value (the
// diarizer calls it under its lock).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/SortformerConfig.h"

namespace VoxLattice {

class SortformerModels {
 public:
  struct MainModelOutput {
    std::vector<float> predictions;      // rows of numSpeakers probabilities
    std::vector<float> chunkEmbeddings;  // rows of preEncoderDims
    std::int64_t chunkLength = 0;        // valid embedding rows of this chunk
  };

  // Allocates the six inputs (chunk, FIFO, cache as float32, then the three int32
  // lengths); an allocation failure throws DiarizerError::memoryAllocationFailed. Throws
  // SortformerError::configurationError for a configuration validate() refuses, and
  // modelLoadFailed when the model lacks one of the six inputs or fixes one to a shape
  // other than the configuration's (its FIFO or cache would be cut or refused).
  SortformerModels(const SortformerConfig& config, std::shared_ptr<const platform::ml::MLModel> main,
                   double compilationDuration);

  // Loads the model at `mainModelPath`: a `<Name>.mlmodelc` folder as it is, anything
  // else (a `.mlpackage` folder or a bare graph) compiled first into a temporary folder
  // that is removed once the model is loaded. Loads with `configuration` when given,
  // else with all compute units. Errors of compiling and loading (platform::ml::MLError)
  // propagate unchanged.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               std::optional<platform::ml::MLModelConfiguration> configuration = std::nullopt);

  // The published model of the configuration's variant through the model cache:
  // `cacheDirectory` (default <data home>/VoxLattice/Models) / "sortformer" /
  // "<variant file>", downloaded from the model hub when missing and fetched again once
  // when the cached copy is damaged (DownloadUtils::loadModels). Throws
  // SortformerError::modelLoadFailed for a configuration without a variant ("Unsupported
  // Sortformer configuration", before any file is touched) and when the model is not
  // among the loaded ones; the model store's errors propagate.
  static SortformerModels loadFromHuggingFace(
      const SortformerConfig& config, std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
      const DownloadUtils::ProgressHandler& progressHandler = {});

  // Low-precision accumulation on the GPU allowed; CPU and Neural Engine when the
  // environment has a variable "CI" (any value, even empty), else all units.
  static platform::ml::MLModelConfiguration defaultConfiguration();

  // One step. `chunk`: flat log-mel frames (chunkLength valid frames); `spkcache`/`fifo`:
  // the state's embeddings with their valid rows. Inputs shorter than their arrays are
  // zero-padded. Throws SortformerError::invalidState when an input is longer than its
  // array or a length does not fit 32 bits, inferenceFailed when an output is missing,
  // and the runtime's MLError when the prediction fails. `config` is not consulted.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                               std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;

  const std::shared_ptr<const platform::ml::MLModel>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }
  // The configuration the input arrays were made for.
  const SortformerConfig& config() const { return config_; }

 private:
  SortformerConfig config_;
  std::shared_ptr<const platform::ml::MLModel> mainModel_;
  double compilationDuration_ = 0.0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::ml::MLMultiArray chunkArray_;
  platform::ml::MLMultiArray chunkLengthArray_;
  platform::ml::MLMultiArray fifoArray_;
  platform::ml::MLMultiArray fifoLengthArray_;
  platform::ml::MLMultiArray spkcacheArray_;
  platform::ml::MLMultiArray spkcacheLengthArray_;
};

}  // namespace VoxLattice
