#pragma once
// What the Supertonic-3 synthesiser runs: the four models (text encoder, duration
// predictor, vector estimator, vocoder), the configuration from "tts.json" and the
// repository folder. One store per manager initialisation; its operations run one at a
// time.
//
//   auto store = std::make_shared<Supertonic3ModelStore>(cacheRoot, MLComputeUnits::cpuOnly);
//   store->loadIfNeeded();          // downloads when needed, then loads
//   auto vocoder = store->vocoder();

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/voices/supertonic/Supertonic3Config.h"

namespace VoxLattice {

class Supertonic3ModelStore {
 public:
  using Model = std::shared_ptr<const platform::ml::MLModel>;

  // directory: the cache root; absent means <home>/.cache/voxlattice/Models.
  Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ml::MLComputeUnits computeUnits);

  // Supertonic3Config::defaults() until a "tts.json" has been decoded.
  Supertonic3Config config() const;

  // Returns at once when the text encoder is loaded. Otherwise makes sure the repository
  // is present (Supertonic3ResourceDownloader), reads "tts.json" (a missing file keeps the
  // configuration silently, a bad one with a warning) and loads the four models in
  // order. Throws Supertonic3Error::modelFileNotFound / corruptedModel / downloadFailed or
  // the file system's error; models loaded before a failure stay.
  void loadIfNeeded();

  // The loaded model; Supertonic3Error::notInitialized when absent.
  Model textEncoder() const;
  Model durationPredictor() const;
  Model vectorEstimator() const;
  Model vocoder() const;
  // The repository folder, and its "unicode_indexer.json"; notInitialized before a load.
  std::filesystem::path repoDir() const;
  std::filesystem::path unicodeIndexerURL() const;

  // Drops the four models; the configuration and the repository folder stay.
  void unload();

 private:
  Model loadModel(const std::filesystem::path& repo, const std::string& fileName,
                  const platform::ml::MLModelConfiguration& configuration) const;
  Model loaded(const Model& model) const;

  const AppLogger logger_{"Supertonic3ModelStore"};
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::MLComputeUnits computeUnits_;

  // Guards everything below; held for a whole load, so loads of one store never overlap.
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> repoDirectory_;
  Model textEncoderModel_;
  Model durationPredictorModel_;
  Model vectorEstimatorModel_;
  Model vocoderModel_;
  Supertonic3Config config_;
};

}  // namespace VoxLattice
