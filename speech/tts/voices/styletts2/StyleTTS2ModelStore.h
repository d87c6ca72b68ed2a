#pragma once
// The StyleTTS2 models: the eight default bundles, loaded once with a per-model choice
// of compute units, and the token-bucket BERT and sampler models, fetched and loaded the
// first time an input needs them. One store per manager initialisation; its operations
// run one at a time.
//
//   auto store = std::make_shared<StyleTTS2ModelStore>(std::nullopt, MLComputeUnits::all);
//   store->loadIfNeeded();
//   auto bert = store->bertModel(100);   // bucket 128, fetched on first use

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class StyleTTS2ModelStore {
 public:
  using Model = std::shared_ptr<const platform::ml::MLModel>;

  // directory: the cache root; absent means <home>/.cache/voxlattice/Models.
  StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::ml::MLComputeUnits computeUnits);

  // Returns at once when the text encoder is loaded; otherwise makes sure the default
  // bundles are on disk and loads the eight in order. Throws StyleTTS2Error
  // downloadFailed / modelFileNotFound / corruptedModel; models loaded before a failure
  // stay.
  void loadIfNeeded();

  // The loaded default model, or StyleTTS2Error::notInitialized.
  Model textEncoder() const;
  Model bert() const;
  Model refEncoder() const;
  Model fusedDiffusionSampler() const;
  Model durationPredictor() const;
  Model fusedF0nHarSource() const;
  Model decoderPre() const;
  Model decoderUpsample() const;

  // Up to 57 tokens the default model; otherwise the model of the smallest bucket that
  // holds the count, fetched and loaded on first use. Throws noBucketAvailable (above
  // 256), notInitialized (before loadIfNeeded), or the download and load errors.
  Model bertModel(int tokenCount);
  Model samplerModel(int tokenCount);

  // The smallest bucket (64, 128, 256) of at least `tokenCount`; noBucketAvailable above.
  static int resolveBucket(int tokenCount);

  // The compute units a bundle loads with for the store's choice.
  platform::ml::MLComputeUnits unitsFor(const std::string& bundle) const;

  std::filesystem::path repoDir() const;

  // Drops the default and bucket models; the repository folder stays known.
  void unload();

 private:
  Model loadBundle(const std::filesystem::path& folder, const std::string& name) const;
  Model bucketModel(int tokenCount, bool bert);

  const AppLogger logger_{"StyleTTS2ModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::MLComputeUnits computeUnits_;

  mutable std::mutex mutex_;
  Model textEncoderModel_;
  Model bertModel_;
  Model refEncoderModel_;
  Model fusedDiffusionSamplerModel_;
  Model durationPredictorModel_;
  Model fusedF0nHarSourceModel_;
  Model decoderPreModel_;
  Model decoderUpsampleModel_;
  std::map<int, Model> bucketBertModels_;
  std::map<int, Model> bucketSamplerModels_;
  std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace VoxLattice
